// Keyboard and pointer.

const pointer = { px: 0, py: 0 };
let cursorTimer = 0;

function typingInField(target) {
  if (!target || !(target instanceof Element)) return false;
  return Boolean(target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']"));
}

function onKeyDown(event) {
  if (event.key === "Escape") {
    if (arranging) setArranging(false);
    else if (gearboxOpen()) closeGearbox();
    else if (currentLinks) clearSelection();
    else postToHost("exit");
    return;
  }
  if (event.ctrlKey || event.metaKey || event.altKey || typingInField(event.target)) return;
  const key = event.key.toLowerCase();
  if (key === "f") toggleFullscreen();
  else if (key === "e") toggleArranging();
}

function onPointerMove(event) {
  pointer.px = clamp(event.clientX / Math.max(1, window.innerWidth) - 0.5, -0.5, 0.5);
  pointer.py = clamp(event.clientY / Math.max(1, window.innerHeight) - 0.5, -0.5, 0.5);
  document.body.classList.remove("hide-cursor");
  clearTimeout(cursorTimer);
  cursorTimer = setTimeout(() => document.body.classList.add("hide-cursor"), 3000);
}

function onDoubleClick(event) {
  const inGearbox = event.target instanceof Element && event.target.closest("#gearbox, #gears, #keyform, #tray");
  if (!inGearbox) toggleFullscreen();
}

// A click outside the gearbox and its gears closes it.
function onPointerDownOutside(event) {
  if (!gearboxOpen()) return;
  const inside = event.target instanceof Element && event.target.closest("#gearbox, #gears");
  if (!inside) closeGearbox();
}

function installInput() {
  window.addEventListener("keydown", onKeyDown);
  window.addEventListener("pointermove", onPointerMove, { passive: true });
  window.addEventListener("dblclick", onDoubleClick);
  window.addEventListener("pointerdown", onPointerDownOutside, true);
  window.addEventListener("resize", onWindowResize);
  document.getElementById("gears").addEventListener("click", toggleGearbox);
  document.getElementById("sel-chip").addEventListener("click", () => clearSelection());
}

// The host application's bridge. Inside the host's web view the page posts text messages to
// window.webkit.messageHandlers.drovi; in a plain browser it does the same things itself.

function hostBridge() {
  try {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.drovi;
    return handler && typeof handler.postMessage === "function" ? handler : null;
  } catch {
    return null;
  }
}

function postToHost(message) {
  const handler = hostBridge();
  if (!handler) return false;
  try {
    handler.postMessage(message);
    return true;
  } catch {
    return false;
  }
}

// A report's source: only http(s) addresses are opened; without the host, in a new tab that
// gets no handle on this page.
function openSource(url) {
  const text = String(url ?? "");
  if (!/^https?:\/\//i.test(text)) return false;
  if (postToHost("open:" + text)) return true;
  const opened = window.open(text, "_blank", "noopener,noreferrer");
  if (opened) opened.opener = null;
  return true;
}

function isFullscreen() {
  return Boolean(document.fullscreenElement);
}

function toggleFullscreen() {
  if (postToHost("fullscreen")) return;
  try {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen().catch(() => {});
  } catch {
    // Full screen refused (no user gesture, or not allowed here): nothing changes.
  }
}
hq.openSource = openSource;
hq.toggleFullscreen = toggleFullscreen;

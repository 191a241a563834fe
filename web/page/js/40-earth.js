// Stand-in for the Earth: its frame, caption and starting sub-caption; it accepts every call
// the shell makes.

registerPanel("globe", (ctx) => {
  const view = new View(ctx.body, { background: 0x020509, fog: 0, glowBase: 0.55, bloomThreshold: 0.45 });
  view.camera.position.set(0, 0, 204);
  let globe = null;
  const build = () => {
    if (globe) disposeObject(globe);
    const geometry = new THREE.WireframeGeometry(new THREE.SphereGeometry(60, 24, 16));
    const material = new THREE.LineBasicMaterial({ color: accentHex(), transparent: true, opacity: 0.35 });
    globe = new THREE.LineSegments(geometry, material);
    view.scene.add(globe);
  };
  build();
  return {
    view,
    frame(dt) {
      globe.rotation.y += dt * 0.18 * motion();
    },
    settingChanged(key) {
      if (key === "accent" || key === null) build();
    },
    dispose() {
      view.dispose();
    },
    loadGeography() {},
    placeAll() {},
    buildCables() {},
    toggleOrbits() {},
  };
});

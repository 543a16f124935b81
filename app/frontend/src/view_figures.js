// The view's figures, read by the window tests and the benchmark through
// `__lumivexView()`: what is open and drawn, the open-to-frame timings, and a few
// measurements made in the page itself. Reads only; changes nothing the user sees.
export function exposeFigures(viewer, currentSession) {
  globalThis.__lumivexView = () => {
    const session = currentSession();
    return {
      open: Boolean(session),
      visiblePoints: viewer.store?.visiblePoints ?? 0,
      // The drawn points the user sees, as the HUD shows them once it follows.
      shownPoints: viewer.store?.shownPoints() ?? 0,
      totalPoints: session?.copc.tree.totalPoints ?? 0,
      loading: viewer.loader?.active ?? 0,
      selection: viewer.selection ?? null,
      budget: viewer.budget,
      timings: viewer.timings,
      readOnly: session?.readOnly ?? false,
      path: session?.path ?? null,
      camera: { position: viewer.camera.position.toArray(), target: viewer.navigation.controls.target.toArray() },
      // The camera as a lasso records it: view and projection matrices, viewport in CSS
      // pixels; and the data's box about the origin.
      lassoCamera: () => {
        viewer.camera.updateMatrixWorld();
        return {
          view: Array.from(viewer.camera.matrixWorldInverse.elements), proj: Array.from(viewer.camera.projectionMatrix.elements),
          width: viewer.canvas.clientWidth, height: viewer.canvas.clientHeight,
        };
      },
      box: session?.copc.box ?? null,
      // Drawn points well apart in the open part of the view, in CSS pixels: two, or
      // `count` of those that `accept(columns, index)`.
      probe: (count = 2, accept = () => true) => {
        const found = [];
        for (const { columns } of viewer.store?.visible() ?? []) {
          for (let i = 0; i < columns.count && found.length < count; ++i) {
            if (!accept(columns, i)) continue;
            const s = viewer.toScreen(columns.position.subarray(3 * i, 3 * i + 3));
            if (!s || s.x < 320 || s.x > innerWidth - 280 || s.y < 120 || s.y > innerHeight - 160) continue;
            if (found.every((f) => Math.hypot(s.x - f.x, s.y - f.y) > 150)) found.push(s);
          }
        }
        return found;
      },
      // Milliseconds per frame over `frames` frames drawn back to back, of the scene as
      // it is or with no points.
      frameTime: (frames, empty = false) => {
        const gl = viewer.renderer.getContext();
        const shown = viewer.scene.visible;
        viewer.scene.visible = !empty;
        const draw = () => (viewer.display.edl
          ? viewer.edl.render(viewer.renderer, viewer.scene, viewer.camera, viewer.display.edlStrength, viewer.display.background)
          : viewer.renderer.render(viewer.scene, viewer.camera));
        draw();
        gl.finish();
        const start = performance.now();
        for (let i = 0; i < frames; ++i) draw();
        gl.finish();
        const ms = (performance.now() - start) / frames;
        viewer.scene.visible = shown;
        viewer.changed();
        return ms;
      },
      // The drawn nodes: {node, points, columns}.
      drawn: () => [...(viewer.store?.visible() ?? [])],
      // The drawn nodes' chunks: where they lie in the file and how to decode them.
      chunks: () => {
        if (!session) return null;
        const { header, source } = session.copc;
        return {
          path: source.path, base: source.offset, pdrf: header.pdrf, pointLength: header.pointLength,
          nodes: [...viewer.store.visible()].map(({ node }) => ({ offset: node.offset, size: node.byteSize, count: node.pointCount })),
        };
      },
    };
  };
}

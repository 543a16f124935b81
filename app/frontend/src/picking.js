// The point under the cursor: of the drawn points whose projection falls within
// `radius` pixels of the cursor, the one nearest the viewer. Pure: positions, the
// view-projection matrix (column-major, as three.js keeps it) and the viewport.

// clouds: [{position: Float32Array (xyz...), classification: Uint8Array, ref}];
// shown(code): whether points of that class are drawn.
export function pickPoint(clouds, m, { width, height }, { x, y }, radius = 6, shown = () => true) {
  let best = null;
  const r2 = radius * radius;
  for (const cloud of clouds) {
    const p = cloud.position;
    const cls = cloud.classification;
    for (let i = 0, n = p.length / 3; i < n; ++i) {
      const px = p[3 * i], py = p[3 * i + 1], pz = p[3 * i + 2];
      const w = m[3] * px + m[7] * py + m[11] * pz + m[15];
      if (w <= 0) continue;
      const sx = ((m[0] * px + m[4] * py + m[8] * pz + m[12]) / w * 0.5 + 0.5) * width;
      const sy = (0.5 - (m[1] * px + m[5] * py + m[9] * pz + m[13]) / w * 0.5) * height;
      const dx = sx - x, dy = sy - y;
      const d2 = dx * dx + dy * dy;
      if (d2 > r2) continue;
      const depth = (m[2] * px + m[6] * py + m[10] * pz + m[14]) / w;
      if (depth < -1 || depth > 1 || !shown(cls[i])) continue;
      if (!best || depth < best.depth) best = { cloud, index: i, depth, position: [px, py, pz] };
    }
  }
  return best;
}

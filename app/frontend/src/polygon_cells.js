// Which screen cells of a node's grid (screen_projection.js) a lasso's polygon covers
// wholly, misses wholly, or crosses. A cell no edge comes near (within a tolerance far
// above the rounding of the point test) lies on one side of the boundary, and the point
// test, whose comparisons with the crossing rows are exact and whose crossing x errs by
// far less than the tolerance, gives every point in it the answer it gives the cell's
// centre. So only the points of crossed cells need the test; the others take their
// cell's answer. Cells next to one another with no edge near either share their answer:
// one test per run of such cells in a row.
import { indexContains } from './lasso_polygon.js';
import { GRID } from './screen_projection.js';

export const OUT = 0, IN = 1, EDGE = 2;

const TOLERANCE = 1e-9;

// states[(r - r0) * GRID + c] for the cells of rows r0..r1 and columns c0..c1 of grid P.
export function coverCells(P, vertices, index, r0, r1, c0, c1, states) {
  const { xs, ys, k } = vertices;
  let span = Math.max(Math.abs(P.x0), Math.abs(P.y0), 1);
  for (let i = 0; i < k; ++i) span = Math.max(span, Math.abs(xs[i]), Math.abs(ys[i]));
  const cellW = P.xs > 0 ? 1 / P.xs : 0, cellH = P.ys > 0 ? 1 / P.ys : 0;
  span += GRID * (cellW + cellH);
  const tol = TOLERANCE * span;
  for (let r = r0; r <= r1; ++r) states.fill(OUT, (r - r0) * GRID + c0, (r - r0) * GRID + c1 + 1);
  if (!Number.isFinite(span)) {
    for (let r = r0; r <= r1; ++r) states.fill(EDGE, (r - r0) * GRID + c0, (r - r0) * GRID + c1 + 1);
    return;
  }
  // Every cell an edge passes within tol of (and a cell more on each side) is crossed.
  const mx = cellW + tol, my = cellH + tol;
  const rowTop = (r) => P.y0 + r * cellH;
  const left = P.x0 - mx, right = P.x0 + GRID * cellW + mx;
  for (let i = 0, j = k - 1; i < k; j = i++) {
    const xa = xs[j], ya = ys[j], xb = xs[i], yb = ys[i];
    const lo = Math.min(ya, yb), hi = Math.max(ya, yb);
    const ra = Math.max(r0, P.row(lo - my)), rb = Math.min(r1, P.row(hi + my));
    for (let r = ra; r <= rb; ++r) {
      // The edge's x over the row's band, widened.
      let x0 = Math.min(xa, xb), x1 = Math.max(xa, xb);
      if (ya !== yb) {
        const at = (y) => xa + Math.min(1, Math.max(0, (y - ya) / (yb - ya))) * (xb - xa);
        const u = at(rowTop(r) - my), v = at(rowTop(r + 1) + my);
        x0 = Math.min(u, v);
        x1 = Math.max(u, v);
      }
      if (x1 < left || x0 > right) continue;
      const ca = Math.max(c0, P.column(x0 - mx)), cb = Math.min(c1, P.column(x1 + mx));
      if (ca <= cb) states.fill(EDGE, (r - r0) * GRID + ca, (r - r0) * GRID + cb + 1);
    }
  }
  // The rest, run by run: the answer at the run's first centre.
  for (let r = r0; r <= r1; ++r) {
    const row = (r - r0) * GRID;
    const cy = rowTop(r) + cellH / 2;
    for (let c = c0; c <= c1;) {
      if (states[row + c] === EDGE) { ++c; continue; }
      const inside = indexContains(index, P.x0 + (c + 0.5) * cellW, cy) ? IN : OUT;
      for (; c <= c1 && states[row + c] !== EDGE; ++c) states[row + c] = inside;
    }
  }
}

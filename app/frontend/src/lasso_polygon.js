// A lasso's polygon for the even-odd test of many points. The test is the tools' own
// (crossing number with a half-open vertical span per edge, the crossing's x formed as
// (xj - xi) * (py - yi) / (yj - yi) + xi), but only the edges whose vertical span can
// hold the point's y are looked at: the polygon's height is cut into bands, each listing
// the edges that overlap it. A hand-drawn lasso has hundreds of vertices; a point meets
// a handful of them. The answer is the same: an edge outside the point's band cannot
// cross its row, and the parity of the crossings does not depend on their order.

export const MSG_POLYGON_PAIRS = '投げ縄の頂点は [x, y] の組で指定してください';
export const MSG_POLYGON_EMPTY = '投げ縄に頂点がありません';

// Real-number conversion as the tools apply it (text such as "1.5" or "inf" included).
export function toFloat(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (typeof value === 'string') {
    const t = value.trim().toLowerCase().replace(/_/g, '');
    const sign = t.startsWith('-') ? -1 : 1;
    const body = t.replace(/^[+-]/, '');
    if (body === 'inf' || body === 'infinity') return sign * Infinity;
    if (body === 'nan') return NaN;
    if (t !== '' && Number.isFinite(Number(t))) return Number(t);
  }
  throw new Error(`数値ではありません: ${JSON.stringify(value)}`);
}

// The lasso vertices as flat x, y arrays; refuses anything but [x, y] pairs and an empty list.
export function polygonVertices(polygon) {
  if (!Array.isArray(polygon)) throw new Error(MSG_POLYGON_PAIRS);
  const k = polygon.length;
  const xs = new Float64Array(k);
  const ys = new Float64Array(k);
  for (let i = 0; i < k; ++i) {
    const v = polygon[i];
    if (!Array.isArray(v) || v.length !== 2) throw new Error(MSG_POLYGON_PAIRS);
    xs[i] = toFloat(v[0]);
    ys[i] = toFloat(v[1]);
  }
  if (k === 0) throw new Error(MSG_POLYGON_EMPTY);
  return { xs, ys, k };
}

// The polygon's rectangle; a NaN vertex makes it NaN, as a column minimum would, so that
// no point passes it.
export function polygonBounds({ xs, ys, k }) {
  let minx = Infinity, miny = Infinity, maxx = -Infinity, maxy = -Infinity;
  for (let i = 0; i < k; ++i) {
    minx = Number.isNaN(xs[i]) || Number.isNaN(minx) ? NaN : Math.min(minx, xs[i]);
    maxx = Number.isNaN(xs[i]) || Number.isNaN(maxx) ? NaN : Math.max(maxx, xs[i]);
    miny = Number.isNaN(ys[i]) || Number.isNaN(miny) ? NaN : Math.min(miny, ys[i]);
    maxy = Number.isNaN(ys[i]) || Number.isNaN(maxy) ? NaN : Math.max(maxy, ys[i]);
  }
  return { minx, miny, maxx, maxy };
}

// The reference form of the test: every edge, in order.
export function pointInPolygon(px, py, { xs, ys, k }) {
  let inside = false;
  let j = k - 1;
  for (let i = 0; i < k; ++i) {
    const xi = xs[i], yi = ys[i], xj = xs[j], yj = ys[j];
    if ((yi > py) !== (yj > py)) {
      let den = yj - yi;
      if (den === 0) den = 1e-12;
      const xint = (xj - xi) * (py - yi) / den + xi;
      if (px < xint) inside = !inside;
    }
    j = i;
  }
  return inside;
}

const EDGE = 5; // yi, yj, xi, xj - xi, yj - yi
const MAX_BANDS = 1024;

// The banded form. Horizontal edges never cross a row and edges with a NaN never flip
// the parity (their crossing's x is NaN): both are left out. With every vertex finite,
// band(y) = floor((y - y0) * scale) never decreases as y grows, so a point with
// min(yi, yj) <= py < max(yi, yj) falls in one of the bands from band(min) to band(max);
// otherwise one band holds every edge.
export function polygonIndex({ xs, ys, k }) {
  const edges = [];
  let finite = true;
  for (let i = 0, j = k - 1; i < k; j = i++) {
    finite = finite && Number.isFinite(xs[i]) && Number.isFinite(ys[i]);
    const yi = ys[i], yj = ys[j], xi = xs[i], xj = xs[j];
    if (yi === yj || Number.isNaN(yi + yj + xi + xj)) continue;
    edges.push(yi, yj, xi, xj - xi, yj - yi);
  }
  const count = edges.length / EDGE;
  let y0 = 0, scale = 0, bands = 1;
  if (finite && count > 8) {
    let lo = Infinity, hi = -Infinity;
    for (let i = 0; i < k; ++i) { lo = Math.min(lo, ys[i]); hi = Math.max(hi, ys[i]); }
    bands = Math.min(MAX_BANDS, count);
    y0 = lo;
    scale = bands / (hi - lo);
    if (!(scale > 0 && Number.isFinite(scale))) { bands = 1; scale = 0; }
  }
  const band = (y) => bandOf(y, y0, scale, bands);
  const start = new Int32Array(bands + 1);
  const spans = [];
  for (let e = 0; e < count; ++e) {
    const a = edges[EDGE * e], b = edges[EDGE * e + 1];
    const first = band(Math.min(a, b)), last = band(Math.max(a, b));
    spans.push(first, last);
    for (let s = first; s <= last; ++s) start[s + 1] += 1;
  }
  for (let s = 0; s < bands; ++s) start[s + 1] += start[s];
  const fill = start.slice(0, bands);
  const list = new Float64Array(EDGE * start[bands]);
  for (let e = 0; e < count; ++e) {
    for (let s = spans[2 * e]; s <= spans[2 * e + 1]; ++s) {
      const at = EDGE * fill[s]++;
      for (let c = 0; c < EDGE; ++c) list[at + c] = edges[EDGE * e + c];
    }
  }
  return { y0, scale, bands, start, list };
}

// The band of a row y: floor((y - y0) * scale) kept to 0 .. bands - 1 (NaN to 0), as an
// integer.
function bandOf(y, y0, scale, bands) {
  const f = (y - y0) * scale;
  return f >= bands - 1 ? bands - 1 : f > 0 ? Math.floor(f) | 0 : 0;
}

// Whether the point lies inside by the even-odd rule (same answer as pointInPolygon).
export function indexContains(index, px, py) {
  const { list, start, bands } = index;
  const s = bandOf(py, index.y0, index.scale, bands);
  let inside = false;
  for (let e = EDGE * start[s], end = EDGE * start[s + 1]; e < end; e += EDGE) {
    const yi = list[e], yj = list[e + 1];
    if ((yi > py) !== (yj > py) && px < list[e + 3] * (py - yi) / list[e + 4] + list[e + 2]) inside = !inside;
  }
  return inside;
}

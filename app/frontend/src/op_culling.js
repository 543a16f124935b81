// Which lasso operations can act on a node, from the box of its points (origin-relative
// float64, the very values the test uses). An "add" or "sub" lasso changes a point only
// where the point lies in front of the camera, inside the polygon's rectangle, inside the
// operation's depth band and inside its clip box; a node whose box misses any of these
// holds no such point, so leaving the operation out there changes no class.
//
// In front of the eye plane, a point's screen position lies between those of the box's
// corners (a ratio of affine functions with a positive denominator), but only in exact
// arithmetic: a point close to the eye plane divides by a clip w that rounding may have
// changed by much, and lands far from where the corners say. The projected rectangle is
// therefore widened by a bound on that rounding (from the magnitudes of the sums involved),
// and a box whose clip w may be zero or less within rounding is never culled.

const ROUNDING = 1e-14; // relative error bound of a four-term float64 sum, with a wide margin
const MARGIN_PX = 1;

function magnitude(m, r, A) {
  return Math.abs(m[r]) * A[0] + Math.abs(m[4 + r]) * A[1] + Math.abs(m[8 + r]) * A[2] + Math.abs(m[12 + r]);
}

// What a camera's lassos may reach in the box {min, max}: the screen rectangle and depth
// range that bound every point, or null when they bound nothing (a corner on or behind
// the eye plane, within rounding, or a non-finite figure).
export function cameraReach(camera, box) {
  const { min, max } = box;
  if (![...min, ...max].every(Number.isFinite)) return null;
  const V = camera.view, P = camera.proj, { width, height } = camera;
  const A = [0, 1, 2].map((k) => Math.max(Math.abs(min[k]), Math.abs(max[k])));
  // Bounds on the magnitude of every term that forms vx, vy, vz and then cx, cy, cw.
  const mv = [0, 1, 2].map((r) => magnitude(V, r, A) * (1 + ROUNDING));
  const mw = Math.abs(P[3]) * mv[0] + Math.abs(P[7]) * mv[1] + Math.abs(P[11]) * mv[2] + Math.abs(P[15]);
  const mx = Math.abs(P[0]) * mv[0] + Math.abs(P[4]) * mv[1] + Math.abs(P[8]) * mv[2] + Math.abs(P[12]);
  const my = Math.abs(P[1]) * mv[0] + Math.abs(P[5]) * mv[1] + Math.abs(P[9]) * mv[2] + Math.abs(P[13]);
  const errW = 2 * ROUNDING * mw, errX = 2 * ROUNDING * mx, errY = 2 * ROUNDING * my;
  let sx0 = Infinity, sx1 = -Infinity, sy0 = Infinity, sy1 = -Infinity, d0 = Infinity, d1 = -Infinity, cwMin = Infinity;
  for (let k = 0; k < 8; ++k) {
    const x = k & 1 ? max[0] : min[0], y = k & 2 ? max[1] : min[1], z = k & 4 ? max[2] : min[2];
    const vx = V[0] * x + V[4] * y + V[8] * z + V[12];
    const vy = V[1] * x + V[5] * y + V[9] * z + V[13];
    const vz = V[2] * x + V[6] * y + V[10] * z + V[14];
    const cw = P[3] * vx + P[7] * vy + P[11] * vz + P[15];
    const cx = P[0] * vx + P[4] * vy + P[8] * vz + P[12];
    const cy = P[1] * vx + P[5] * vy + P[9] * vz + P[13];
    cwMin = Math.min(cwMin, cw);
    const sx = (cx / cw * 0.5 + 0.5) * width;
    const sy = (1.0 - (cy / cw * 0.5 + 0.5)) * height;
    sx0 = Math.min(sx0, sx); sx1 = Math.max(sx1, sx);
    sy0 = Math.min(sy0, sy); sy1 = Math.max(sy1, sy);
    d0 = Math.min(d0, -vz); d1 = Math.max(d1, -vz);
  }
  // The least clip w any point of the box may compute to.
  const cwLow = cwMin - 2 * errW;
  if (!(cwLow > 0)) return null;
  // Corner and point ratios c / w each err by at most (errC + |c / w| errW) / cwLow, and
  // |c / w| is at most mc / cwLow.
  const ratioErr = (errC, mc) => (errC + (mc / cwLow) * errW) / cwLow + ROUNDING * (mc / cwLow);
  const padX = MARGIN_PX + Math.abs(width) * (ratioErr(errX, mx) + ROUNDING * (mx / cwLow + 1));
  const padY = MARGIN_PX + Math.abs(height) * (ratioErr(errY, my) + ROUNDING * (my / cwLow + 1));
  const padD = (d1 - d0) * 1e-6 + 1e-6 + 2 * ROUNDING * mv[2];
  const reach = { x0: sx0 - padX, x1: sx1 + padX, y0: sy0 - padY, y1: sy1 + padY, d0: d0 - padD, d1: d1 + padD };
  return Object.values(reach).every(Number.isFinite) ? reach : null;
}

// Whether a prepared lasso misses every point that `reach` bounds.
export function lassoMisses(lasso, reach) {
  if (!reach) return false;
  return reach.x1 < lasso.minx || reach.x0 > lasso.maxx || reach.y1 < lasso.miny || reach.y0 > lasso.maxy
    || (lasso.near !== null && reach.d1 < lasso.near) || (lasso.far !== null && reach.d0 > lasso.far);
}

// Whether the box lies wholly outside a clip box (its matrix maps the box's inside into
// the unit cube about 0): then no point of it is eligible.
export function clipMisses(clip, box) {
  const { min, max } = box;
  if (![...min, ...max].every(Number.isFinite)) return false;
  const centre = [0, 1, 2].map((k) => (min[k] + max[k]) / 2);
  const half = [0, 1, 2].map((k) => (max[k] - min[k]) / 2);
  const A = [0, 1, 2].map((k) => Math.max(Math.abs(min[k]), Math.abs(max[k])));
  for (let r = 0; r < 3; ++r) {
    const c = clip[r] * centre[0] + clip[4 + r] * centre[1] + clip[8 + r] * centre[2] + clip[12 + r];
    const e = Math.abs(clip[r]) * half[0] + Math.abs(clip[4 + r]) * half[1] + Math.abs(clip[8 + r]) * half[2];
    const tolerance = 1e-9 * magnitude(clip, r, A) + 1e-12;
    if (c - e > 0.5 + tolerance || c + e < -0.5 - tolerance) return true;
  }
  return false;
}

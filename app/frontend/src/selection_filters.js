// The selection filters of the "編集" tab turned into operation keys: the depth band and
// the intensity range (sliders in percent), and the clip box with its handle modes and
// the box pad. Coordinates are relative to the project's origin, like the drawn points.

export const MSG_BAND_ORDER = '奥行きの「近」が「遠」より奥になっています。「近」を「遠」以下にしてください';
export const MSG_INTENSITY_ORDER = '反射強度の「下限」が「上限」を超えています。「下限」を「上限」以下にしてください';
export const MSG_CLIP_EMPTY = '箱の大きさが 0 です。「リセット」で箱を戻してから選択してください';
export const MSG_PERCENT = '範囲は 0〜100 で指定してください';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function percent(v) {
  if (!finite(v) || v < 0 || v > 100) throw new Error(MSG_PERCENT);
  return v / 100;
}

// Depth band in view depth (distance in front of the camera) from the two sliders, over
// the depth range [dmin, dmax] that the loaded points span from the camera.
export function depthBand(nearPct, farPct, dmin, dmax) {
  const a = percent(nearPct), b = percent(farPct);
  if (a > b) throw new Error(MSG_BAND_ORDER);
  const span = dmax - dmin;
  return { near: dmin + span * a, far: dmin + span * b };
}

// Depth range of a box (min/max corners) seen through a column-major view matrix.
export function depthRange(view, min, max) {
  let lo = Infinity, hi = -Infinity;
  for (let k = 0; k < 8; ++k) {
    const x = k & 1 ? max[0] : min[0], y = k & 2 ? max[1] : min[1], z = k & 4 ? max[2] : min[2];
    const depth = -(view[2] * x + view[6] * y + view[10] * z + view[14]);
    lo = Math.min(lo, depth);
    hi = Math.max(hi, depth);
  }
  return { dmin: Math.max(0, lo), dmax: Math.max(0, hi) };
}

// Intensity range (the file's 16-bit values) from the two sliders, over [0, intensityMax].
export function intensityRange(minPct, maxPct, intensityMax) {
  const a = percent(minPct), b = percent(maxPct);
  if (a > b) throw new Error(MSG_INTENSITY_ORDER);
  return { min: Math.floor(intensityMax * a), max: Math.ceil(intensityMax * b) };
}

export const CLIP_MODES = ['translate', 'rotate', 'scale'];

function rotationRows([qx, qy, qz, qw]) {
  const n = Math.hypot(qx, qy, qz, qw);
  const [x, y, z, w] = [qx / n, qy / n, qz / n, qw / n];
  return [
    [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
    [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
    [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
  ];
}

// The least side the clip box keeps, whether its handle drags it or the pad thins it: the
// spacing of neighbouring points, as a box thinner than that holds no more than one sheet
// of them (the handle's scale, dragged past the centre, would otherwise take the box to
// nothing or turn it inside out, and halving it again and again would too); without a
// measured spacing, a thousandth of the cloud's largest side.
export function clipLeastSize(spacing, { min, max }) {
  if (spacing > 0) return spacing;
  const side = Math.max(...max.map((v, i) => v - min[i]));
  return side > 0 ? side / 1000 : 1e-3;
}

// How far float32 rounding may move a point against the clip box, as a share of the largest
// coordinate about the origin: a drawn position (point_records.js) lies within 2^-24 of its
// size from the coordinate it stands for, and the shader's test rounds a few times more in
// float32 (the matrix's entries, the product, the sum); 2^-20 covers them all with room, and
// is under a millimetre within a kilometre of the origin.
const FLOAT32_REACH = 2 ** -20;

// The box that holds every point as the page makes and tests positions: the header's box
// ({min, max} about the origin) widened on each axis by the larger of half a scale step
// and the float32 reach. The header's box is the points' exact extremes, which rounding
// puts outside as often as inside: a few points of a cloud would be hidden and left out of
// selections by a box that is just that box. Half a step covers a header whose box was
// taken before the coordinates were rounded to the step, and the float64 rounding of the
// edits' test (edit_replay.js). Widening the box, rather than testing with a tolerance,
// leaves the test itself as the edit log's replay in every tool has it.
export function pointsBox({ min, max }, scale) {
  const margin = [0, 1, 2].map((i) => Math.max(scale[i] / 2, FLOAT32_REACH * Math.max(Math.abs(min[i]), Math.abs(max[i]))));
  return { min: min.map((v, i) => v - margin[i]), max: max.map((v, i) => v + margin[i]) };
}

// The clip box: centre, size along its own axes and rotation (quaternion x, y, z, w).
// leastSize: the least side the box is kept at (see clipLeastSize).
export class ClipBox {
  constructor(bounds, leastSize = 0) {
    this.mode = 'translate';
    this.leastSize = leastSize;
    this.reset(bounds);
  }

  // A side as the box keeps it: no less than the least size, and a number.
  kept(size) {
    return finite(size) && size > this.leastSize ? size : this.leastSize;
  }

  // Back to the given bounds ({min, max}: pointsBox's, for the loaded points), unrotated;
  // a flat side (a cloud of one height) gets the least size, so the box around it still clips.
  reset({ min, max }) {
    this.center = [0, 1, 2].map((i) => (min[i] + max[i]) / 2);
    this.size = [0, 1, 2].map((i) => this.kept(max[i] - min[i]));
    this.rotation = [0, 0, 0, 1];
    this.step = null;
  }

  setMode(mode) {
    if (!CLIP_MODES.includes(mode)) throw new Error(`箱の操作が不明です: ${mode}`);
    this.mode = mode;
  }

  // From the gizmo: any of centre, size, rotation.
  set({ center, size, rotation }) {
    if (center) this.center = [...center];
    if (size) this.size = size.map((s) => this.kept(s));
    if (rotation) this.rotation = [...rotation];
  }

  get usable() {
    return this.size.every((s) => finite(s) && s > 0) && this.center.every(finite)
      && this.rotation.every(finite) && Math.hypot(...this.rotation) > 0;
  }

  // The clip matrix (column-major): maps origin-relative points into the unit cube about 0.
  matrix() {
    if (!this.usable) throw new Error(MSG_CLIP_EMPTY);
    const R = rotationRows(this.rotation);
    const m = new Array(16).fill(0);
    for (let r = 0; r < 3; ++r) {
      let t = 0;
      for (let c = 0; c < 3; ++c) {
        m[4 * c + r] = R[c][r] / this.size[r];
        t += R[c][r] * this.center[c];
      }
      m[12 + r] = -t / this.size[r];
    }
    m[15] = 1;
    return m;
  }

  contains([x, y, z]) {
    const m = this.matrix();
    return [0, 1, 2].every((r) => Math.abs(m[r] * x + m[r + 4] * y + m[r + 8] * z + m[r + 12]) <= 0.5);
  }

  // The box axis nearest the viewing direction (unit vector): the pad moves along it.
  axisFacing(viewDir) {
    const R = rotationRows(this.rotation);
    let best = 0, bestDot = -1;
    for (let k = 0; k < 3; ++k) {
      const dot = Math.abs(R[0][k] * viewDir[0] + R[1][k] * viewDir[1] + R[2][k] * viewDir[2]);
      if (dot > bestDot) { best = k; bestDot = dot; }
    }
    const sign = Math.sign(R[0][best] * viewDir[0] + R[1][best] * viewDir[1] + R[2][best] * viewDir[2]) || 1;
    return { k: best, dir: [R[0][best] * sign, R[1][best] * sign, R[2][best] * sign] };
  }

  // Box pad: one send away from (+1) or towards (-1) the viewer, by the current step.
  send(direction, viewDir) {
    const { k, dir } = this.axisFacing(viewDir);
    const step = this.step ?? this.size[k];
    this.center = this.center.map((c, i) => c + dir[i] * step * Math.sign(direction));
  }

  // Box pad: thinner (factor 0.5) or thicker (2) across the view; the send step follows.
  thickness(factor, viewDir) {
    const { k } = this.axisFacing(viewDir);
    this.size[k] = this.kept(this.size[k] * factor);
    this.step = this.size[k];
  }

  stepText() {
    return this.step === null ? '送り –' : `送り ${this.step < 1 ? this.step.toFixed(3) : this.step.toFixed(2)} m`;
  }
}

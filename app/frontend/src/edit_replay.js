// Replays an edit log (groups of selection operations, each group giving its points one
// class) onto the loaded points, with the same results as the tools that replay it on the
// whole file. Every sum is formed in the order x term, y term, z term, constant, and the
// screen mapping as (c / w * 0.5 + 0.5) * size, in float64, so the classes match the
// tools' bit for bit.
//
// Points: `x`, `y`, `z` numeric arrays of file coordinates (pass an origin of [0, 0, 0]
// when they are already origin-relative), or `raw` (the records' integers, interleaved
// x y z) with `scale` and `offset`, converted as raw * scale + offset like the tools do;
// `intensity`; `classes`, a Uint8Array rewritten in place; `seg` (piece numbers,
// Uint32Array) when a log selects pieces.

export const DELETE_CLASS = 64;
export const DUPLICATE_CLASS = 65;
export const NOISE_CLASS = 7;

export const MSG_SEG_IDS_MISSING = '塊の選択で行った編集がありますが、塊 ID が渡されていません';
export const MSG_POLYGON_PAIRS = '投げ縄の頂点は [x, y] の組で指定してください';
export const MSG_POLYGON_EMPTY = '投げ縄に頂点がありません';
export const msgTargetRange = (value) => `分類コードは 0〜255 で指定してください（targetClass: ${JSON.stringify(value)}）`;
export const msgTargetInvalid = (value) => `分類コードが整数ではありません（targetClass: ${JSON.stringify(value)}）`;
export const msgMissingKey = (key) => `編集操作に ${key} がありません`;

const present = (v) => v !== undefined && v !== null;

// Integer conversion as the tools apply it: numbers are truncated, text must spell an
// integer, booleans count as 0 and 1.
function toInteger(value) {
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (typeof value === 'number' && Number.isFinite(value)) return Math.trunc(value);
  if (typeof value === 'string' && /^\s*[+-]?\d+(_\d+)*\s*$/.test(value)) return Number(value.replace(/_/g, ''));
  throw new Error(msgTargetInvalid(value));
}

// Real-number conversion of a bound (text such as "1.5" or "inf" included).
function toFloat(value) {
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

function required(op, key) {
  if (!(key in op)) throw new Error(msgMissingKey(key));
  return op[key];
}

function matrix(values) {
  if (!Array.isArray(values) && !ArrayBuffer.isView(values)) throw new Error('行列は 16 個の数値で指定してください');
  const m = Float64Array.from(values, toFloat);
  if (m.length !== 16) throw new Error('行列は 16 個の数値で指定してください');
  return m;
}

export function groupTarget(group) {
  const value = present(group.targetClass) || 'targetClass' in group ? group.targetClass : DELETE_CLASS;
  const target = toInteger(value);
  if (!(target >= 0 && target <= 255)) throw new Error(msgTargetRange(value));
  return target;
}

// Every group's target, checked before any class changes.
export function groupTargets(groups) {
  return groups.map(groupTarget);
}

export const groupHasSeg = (group) => (group.ops ?? []).some((op) => op?.op === 'seg');
export const hasSegOps = (groups) => (groups ?? []).some(groupHasSeg);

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

// Even-odd rule with a half-open vertical span per edge.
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

// The clip box: its matrix maps origin-relative coordinates into the unit cube about 0.
export function clipInside(m, x, y, z) {
  return Math.abs(m[0] * x + m[4] * y + m[8] * z + m[12]) <= 0.5
    && Math.abs(m[1] * x + m[5] * y + m[9] * z + m[13]) <= 0.5
    && Math.abs(m[2] * x + m[6] * y + m[10] * z + m[14]) <= 0.5;
}

// One lasso operation prepared for the per-point test (its clip box is tested as the
// operation's eligibility).
export function prepareLasso(op) {
  const view = matrix(required(op, 'view'));
  const proj = matrix(required(op, 'proj'));
  const width = toFloat(required(op, 'width'));
  const height = toFloat(required(op, 'height'));
  const poly = polygonVertices(required(op, 'polygon'));
  let minx = Infinity, miny = Infinity, maxx = -Infinity, maxy = -Infinity;
  for (let i = 0; i < poly.k; ++i) {
    // A NaN vertex makes the box NaN, as a column minimum would.
    minx = Number.isNaN(poly.xs[i]) || Number.isNaN(minx) ? NaN : Math.min(minx, poly.xs[i]);
    maxx = Number.isNaN(poly.xs[i]) || Number.isNaN(maxx) ? NaN : Math.max(maxx, poly.xs[i]);
    miny = Number.isNaN(poly.ys[i]) || Number.isNaN(miny) ? NaN : Math.min(miny, poly.ys[i]);
    maxy = Number.isNaN(poly.ys[i]) || Number.isNaN(maxy) ? NaN : Math.max(maxy, poly.ys[i]);
  }
  const bound = (key) => (present(op[key]) ? toFloat(op[key]) : null);
  return {
    view, proj, width, height, poly, minx, miny, maxx, maxy,
    near: bound('bandNear'), far: bound('bandFar'), imin: bound('intMin'), imax: bound('intMax'),
  };
}

// Whether the prepared lasso's shape holds one origin-relative point (exclusions and
// clip box aside).
export function lassoContains(L, x, y, z, intensity) {
  const V = L.view, P = L.proj;
  const vx = V[0] * x + V[4] * y + V[8] * z + V[12];
  const vy = V[1] * x + V[5] * y + V[9] * z + V[13];
  const vz = V[2] * x + V[6] * y + V[10] * z + V[14];
  const cw = P[3] * vx + P[7] * vy + P[11] * vz + P[15];
  if (!(cw > 0)) return false;
  const cx = P[0] * vx + P[4] * vy + P[8] * vz + P[12];
  const cy = P[1] * vx + P[5] * vy + P[9] * vz + P[13];
  const sx = (cx / cw * 0.5 + 0.5) * L.width;
  const sy = (1.0 - (cy / cw * 0.5 + 0.5)) * L.height;
  if (!(L.minx <= sx && sx <= L.maxx && L.miny <= sy && sy <= L.maxy)) return false;
  const depth = -vz;
  if (L.near !== null && !(depth >= L.near)) return false;
  if (L.far !== null && !(depth <= L.far)) return false;
  if (L.imin !== null && !(intensity >= L.imin)) return false;
  if (L.imax !== null && !(intensity <= L.imax)) return false;
  return pointInPolygon(sx, sy, L.poly);
}

// lassoContains over n points with the matrices in locals: the hot loop of a selection.
function lassoHits(L, X, Y, Z, I, n) {
  const out = new Uint8Array(n);
  const [v0, v1, v2, , v4, v5, v6, , v8, v9, v10, , v12, v13, v14] = L.view;
  const [p0, p1, , p3, p4, p5, , p7, p8, p9, , p11, p12, p13, , p15] = L.proj;
  const { width, height, minx, miny, maxx, maxy, near, far, imin, imax, poly } = L;
  const bands = near !== null || far !== null || imin !== null || imax !== null;
  for (let i = 0; i < n; ++i) {
    const x = X[i], y = Y[i], z = Z[i];
    const vx = v0 * x + v4 * y + v8 * z + v12;
    const vy = v1 * x + v5 * y + v9 * z + v13;
    const vz = v2 * x + v6 * y + v10 * z + v14;
    const cw = p3 * vx + p7 * vy + p11 * vz + p15;
    if (!(cw > 0)) continue;
    const sx = ((p0 * vx + p4 * vy + p8 * vz + p12) / cw * 0.5 + 0.5) * width;
    if (!(minx <= sx && sx <= maxx)) continue;
    const sy = (1.0 - ((p1 * vx + p5 * vy + p9 * vz + p13) / cw * 0.5 + 0.5)) * height;
    if (!(miny <= sy && sy <= maxy)) continue;
    if (bands) {
      const depth = -vz;
      if (near !== null && !(depth >= near)) continue;
      if (far !== null && !(depth <= far)) continue;
      if (imin !== null && !(I[i] >= imin)) continue;
      if (imax !== null && !(I[i] <= imax)) continue;
    }
    if (pointInPolygon(sx, sy, poly)) out[i] = 1;
  }
  return out;
}

// Whether a selection can reach any point of a box (origin-relative min and max corners):
// false only when every operation is a lasso ("add" or "sub") whose polygon's rectangle
// the box's projection misses, with the box wholly in front of the camera. Culling a
// node by it never changes a mask: such a node's selection is empty.
export function selectionMayReach(ops, min, max) {
  for (const raw of ops) {
    const kind = raw.op ?? 'add';
    if (['invert', 'all', 'seg'].includes(kind)) return true;
    const L = prepareLasso(raw);
    const [v0, v1, v2, , v4, v5, v6, , v8, v9, v10, , v12, v13, v14] = L.view;
    const [p0, p1, , p3, p4, p5, , p7, p8, p9, , p11, p12, p13, , p15] = L.proj;
    let sx0 = Infinity, sx1 = -Infinity, sy0 = Infinity, sy1 = -Infinity;
    for (let k = 0; k < 8; ++k) {
      const x = k & 1 ? max[0] : min[0], y = k & 2 ? max[1] : min[1], z = k & 4 ? max[2] : min[2];
      const vx = v0 * x + v4 * y + v8 * z + v12;
      const vy = v1 * x + v5 * y + v9 * z + v13;
      const vz = v2 * x + v6 * y + v10 * z + v14;
      const cw = p3 * vx + p7 * vy + p11 * vz + p15;
      if (!(cw > 0)) return true;
      const sx = ((p0 * vx + p4 * vy + p8 * vz + p12) / cw * 0.5 + 0.5) * L.width;
      const sy = (1.0 - ((p1 * vx + p5 * vy + p9 * vz + p13) / cw * 0.5 + 0.5)) * L.height;
      if (!Number.isFinite(sx) || !Number.isFinite(sy)) return true;
      sx0 = Math.min(sx0, sx); sx1 = Math.max(sx1, sx); sy0 = Math.min(sy0, sy); sy1 = Math.max(sy1, sy);
    }
    // A margin of a pixel keeps rounding at the rectangle's edge on the safe side.
    if (!(sx1 + 1 < L.minx || sx0 - 1 > L.maxx || sy1 + 1 < L.miny || sy0 - 1 > L.maxy)) return true;
  }
  return false;
}

// Class codes a list excludes, as a 256-entry table (codes outside 0-255 match nothing).
function exclusionTable(list) {
  if (!Array.isArray(list) || list.length === 0) return null;
  const table = new Uint8Array(256);
  for (const v of list) {
    const code = typeof v === 'boolean' ? Number(v) : v;
    if (typeof code === 'number' && Number.isInteger(code) && code >= 0 && code <= 255) table[code] = 1;
  }
  return table;
}

function originOf(origin) {
  if (!Array.isArray(origin) || origin.length !== 3) throw new Error('原点は 3 つの数値で指定してください');
  return origin.map(toFloat);
}

function prepareOp(op) {
  const kind = op.op ?? 'add';
  const base = {
    kind: kind === 'invert' || kind === 'all' || kind === 'seg' ? kind : (kind === 'sub' ? 'sub' : 'add'),
    excl: exclusionTable(op.excludeClasses),
    clip: present(op.clip) ? matrix(op.clip) : null,
  };
  if (base.kind === 'seg') {
    const ids = required(op, 'ids');
    if (!Array.isArray(ids)) throw new Error('塊 ID は数値のリストで指定してください');
    base.ids = new Set(ids.map((v) => {
      const id = toInteger(v);
      if (!(id >= 0 && id <= 0xFFFFFFFF)) throw new Error(`塊 ID は 0〜4294967295 で指定してください: ${JSON.stringify(v)}`);
      return id;
    }));
    base.sub = op.mode === 'sub';
  } else if (base.kind === 'add' || base.kind === 'sub') {
    base.lasso = prepareLasso(op);
  }
  return base;
}

// Origin-relative float64 coordinates of every point, formed as the tools form them:
// (raw * scale + offset) - origin, or x - origin.
export function relativeCoordinates(points, origin) {
  const [ox, oy, oz] = originOf(origin);
  const n = points.classes.length;
  const rel = [new Float64Array(n), new Float64Array(n), new Float64Array(n)];
  const o = [ox, oy, oz];
  if (points.raw) {
    const { raw, scale, offset } = points;
    for (let k = 0; k < 3; ++k) {
      const r = rel[k], s = scale[k], f = offset[k], g = o[k];
      for (let i = 0; i < n; ++i) r[i] = (raw[3 * i + k] * s + f) - g;
    }
  } else {
    const src = [points.x, points.y, points.z];
    for (let k = 0; k < 3; ++k) {
      const r = rel[k], a = src[k], g = o[k];
      for (let i = 0; i < n; ++i) r[i] = a[i] - g;
    }
  }
  return rel;
}

// The selection mask of one group; every operation tests the classes as the group began.
// rel: the points' relative coordinates when the caller has them already.
export function replayGroup(points, origin, ops, classes, seg = null, rel = null) {
  const n = classes.length;
  const sel = new Uint8Array(n);
  const I = points.intensity;
  const prepared = ops.map(prepareOp);
  if (prepared.some((op) => op.kind === 'seg') && !seg) throw new Error(MSG_SEG_IDS_MISSING);
  const needsCoords = prepared.some((op) => op.clip !== null || op.lasso);
  const [X, Y, Z] = needsCoords ? (rel ?? relativeCoordinates(points, origin)) : [null, null, null];
  for (const op of prepared) {
    const { excl, clip, kind } = op;
    const eligible = (i) => (excl === null || excl[classes[i]] === 0) && (clip === null || clipInside(clip, X[i], Y[i], Z[i]));
    if (kind === 'invert') {
      for (let i = 0; i < n; ++i) sel[i] = !sel[i] && eligible(i) ? 1 : 0;
    } else if (kind === 'all') {
      for (let i = 0; i < n; ++i) sel[i] = eligible(i) ? 1 : 0;
    } else if (kind === 'seg') {
      const value = op.sub ? 0 : 1;
      for (let i = 0; i < n; ++i) if (op.ids.has(seg[i]) && eligible(i)) sel[i] = value;
    } else {
      const value = kind === 'sub' ? 0 : 1;
      const hits = lassoHits(op.lasso, X, Y, Z, I, n);
      for (let i = 0; i < n; ++i) if (hits[i] && sel[i] !== value && eligible(i)) sel[i] = value;
    }
  }
  return sel;
}

// Replays the groups in order onto `points.classes` in place. Targets are checked first,
// so a bad target changes nothing; a failing group leaves the groups before it applied.
// Gives, per group, what it changed ({indices, old}), from which `revert` undoes it.
// box: the points' bounds ({min, max}, origin-relative) when known: a group none of whose
// lassos reach it changes nothing there and is skipped.
export function replayEdits(points, origin, groups, box = null) {
  if (!groups || groups.length === 0) return [];
  const targets = groupTargets(groups);
  if (hasSegOps(groups) && !points.seg) throw new Error(MSG_SEG_IDS_MISSING);
  const C = points.classes;
  let rel = null;
  return groups.map((g, gi) => {
    const ops = required(g, 'ops');
    if (box && !selectionMayReach(ops, box.min, box.max)) return { indices: new Uint32Array(0), old: new Uint8Array(0) };
    if (!rel && ops.some((op) => op && (op.clip != null || !['invert', 'all', 'seg'].includes(op.op)))) rel = relativeCoordinates(points, origin);
    const sel = replayGroup(points, origin, ops, C, points.seg ?? null, rel);
    const t = targets[gi];
    const indices = [];
    for (let i = 0; i < C.length; ++i) if (sel[i] && C[i] !== t) indices.push(i);
    const changed = { indices: Uint32Array.from(indices), old: new Uint8Array(indices.length) };
    changed.indices.forEach((i, k) => { changed.old[k] = C[i]; C[i] = t; });
    return changed;
  });
}

// Undoes one group's change as `replayEdits` reported it.
export function revert(classes, { indices, old }) {
  for (let k = 0; k < indices.length; ++k) classes[indices[k]] = old[k];
}

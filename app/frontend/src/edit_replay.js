// Replays an edit log (groups of selection operations, each group giving its points one
// class) onto the points of one node, with the classes the tools give on the whole file.
// Every sum is formed in the order x term, y term, z term, constant, and the screen
// mapping as (c / w * 0.5 + 0.5) * size, in float64, so the classes match the tools' bit
// for bit.
//
// The log is compiled once per change (`compileLog`: targets, matrices, polygons and
// their edge bands checked and prepared, cameras shared); a node is then replayed in a
// frame (`nodeFrame`) that computes its coordinates once, projects them once per camera,
// and leaves out, per operation, the lassos its box cannot meet (op_culling.js).
//
// Points: `x`, `y`, `z` numeric arrays of file coordinates (pass an origin of [0, 0, 0]
// when they are already origin-relative), or `raw` (the records' integers, interleaved
// x y z) with `scale` and `offset`, converted as raw * scale + offset like the tools do;
// `intensity`; `classes`, a Uint8Array rewritten in place; `seg` (piece numbers,
// Uint32Array) when a log selects pieces.
import { MSG_POLYGON_EMPTY, MSG_POLYGON_PAIRS, polygonBounds, polygonIndex, polygonVertices, toFloat, indexContains } from './lasso_polygon.js';
import { cameraReach, clipMisses, lassoMisses } from './op_culling.js';
import { EDGE, OUT, coverCells } from './polygon_cells.js';
import { Camera, GRID, ScreenProjection } from './screen_projection.js';

export { MSG_POLYGON_EMPTY, MSG_POLYGON_PAIRS, pointInPolygon } from './lasso_polygon.js';

export const DELETE_CLASS = 64;
export const DUPLICATE_CLASS = 65;
export const NOISE_CLASS = 7;

export const MSG_SEG_IDS_MISSING = '塊の選択で行った編集がありますが、塊 ID が渡されていません';
export const MSG_OP_NOT_OBJECT = '編集操作の形式が正しくありません';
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

// The clip box: its matrix maps origin-relative coordinates into the unit cube about 0.
export function clipInside(m, x, y, z) {
  return Math.abs(m[0] * x + m[4] * y + m[8] * z + m[12]) <= 0.5
    && Math.abs(m[1] * x + m[5] * y + m[9] * z + m[13]) <= 0.5
    && Math.abs(m[2] * x + m[6] * y + m[10] * z + m[14]) <= 0.5;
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

const ADD = 0, SUB = 1, INVERT = 2, ALL = 3, SEG = 4;
const KINDS = { sub: SUB, invert: INVERT, all: ALL, seg: SEG };

// One lasso: its camera (shared with the log's other lassos from the same view), its
// rectangle, bands and polygon.
function compileLasso(op, cameras) {
  const view = matrix(required(op, 'view'));
  const proj = matrix(required(op, 'proj'));
  const width = toFloat(required(op, 'width'));
  const height = toFloat(required(op, 'height'));
  const vertices = polygonVertices(required(op, 'polygon'));
  let camera = new Camera(view, proj, width, height);
  if (cameras.has(camera.key)) camera = cameras.get(camera.key);
  else cameras.set(camera.key, camera);
  const bound = (key) => (present(op[key]) ? toFloat(op[key]) : null);
  const box = polygonBounds(vertices);
  return {
    camera, ...box, never: Object.values(box).some(Number.isNaN), vertices, index: polygonIndex(vertices),
    near: bound('bandNear'), far: bound('bandFar'), imin: bound('intMin'), imax: bound('intMax'),
  };
}

function compileOp(op, cameras) {
  if (!op || typeof op !== 'object') throw new Error(MSG_OP_NOT_OBJECT);
  const kind = KINDS[op.op ?? 'add'] ?? ADD;
  const out = { kind, excl: exclusionTable(op.excludeClasses), clip: present(op.clip) ? matrix(op.clip) : null };
  if (kind === SEG) {
    const ids = required(op, 'ids');
    if (!Array.isArray(ids)) throw new Error('塊 ID は数値のリストで指定してください');
    out.ids = new Set(ids.map((v) => {
      const id = toInteger(v);
      if (!(id >= 0 && id <= 0xFFFFFFFF)) throw new Error(`塊 ID は 0〜4294967295 で指定してください: ${JSON.stringify(v)}`);
      return id;
    }));
    out.sub = op.mode === 'sub';
  } else if (kind === ADD || kind === SUB) {
    out.lasso = compileLasso(op, cameras);
  }
  return out;
}

// The log ready to replay on any number of nodes; throws on a log the tools would refuse
// (targets are checked first), before any class changes.
export function compileLog(groups, origin) {
  const o = originOf(origin);
  const targets = groupTargets(groups ?? []);
  const cameras = new Map();
  const compiled = (groups ?? []).map((g, gi) => ({ target: targets[gi], ops: required(g, 'ops').map((op) => compileOp(op, cameras)) }));
  return { origin: o, groups: compiled, hasSeg: compiled.some((g) => g.ops.some((op) => op.kind === SEG)) };
}

// A selection (the operations of the coming group) ready to replay.
export function compileSelection(ops, origin) {
  const plan = compileLog([{ targetClass: 0, ops }], origin);
  return { origin: plan.origin, ops: plan.groups[0].ops, hasSeg: plan.hasSeg };
}

// Buffers shared by successive frames (one node at a time on each thread).
const scratch = { coords: [null, null, null], sel: null, picked: null, cells: new Uint8Array(GRID * GRID), projections: [new ScreenProjection(), new ScreenProjection(), new ScreenProjection()] };

function grown(array, n, Type) {
  return array && array.length >= n ? array : new Type(Math.max(n, 1024));
}

// One node while it is replayed: its origin-relative coordinates, their box, and their
// projection through each camera met, each computed at most once. Valid until the next
// frame is made.
export class NodeFrame {
  constructor(points, origin) {
    this.points = points;
    this.origin = originOf(origin);
    this.n = points.classes.length;
    this.xyz = null;
    this.bounds = null;
    this.reaches = new Map();
    this.clock = 0;
    for (const p of scratch.projections) { p.camera = null; p.used = 0; }
  }

  // Coordinates formed as the tools form them: (raw * scale + offset) - origin, or x - origin.
  coords() {
    if (this.xyz) return this.xyz;
    const { n, points } = this;
    const rel = scratch.coords = scratch.coords.map((a) => grown(a, n, Float64Array));
    if (points.raw) {
      const { raw, scale, offset } = points;
      for (let k = 0; k < 3; ++k) {
        const r = rel[k], s = scale[k], f = offset[k], g = this.origin[k];
        for (let i = 0; i < n; ++i) r[i] = (raw[3 * i + k] * s + f) - g;
      }
    } else {
      const src = [points.x, points.y, points.z];
      for (let k = 0; k < 3; ++k) {
        const r = rel[k], a = src[k], g = this.origin[k];
        for (let i = 0; i < n; ++i) r[i] = a[i] - g;
      }
    }
    this.xyz = rel;
    return rel;
  }

  // The least and greatest coordinate per axis (NaN when a coordinate is).
  box() {
    if (this.bounds) return this.bounds;
    const [X, Y, Z] = this.coords();
    const min = [Infinity, Infinity, Infinity], max = [-Infinity, -Infinity, -Infinity];
    [X, Y, Z].forEach((a, k) => {
      let lo = Infinity, hi = -Infinity, odd = 0;
      for (let i = 0; i < this.n; ++i) {
        const v = a[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        odd += v - v;
      }
      min[k] = odd === 0 ? lo : NaN;
      max[k] = odd === 0 ? hi : NaN;
    });
    this.bounds = { min, max };
    return this.bounds;
  }

  reach(camera) {
    if (!this.reaches.has(camera.key)) this.reaches.set(camera.key, cameraReach(camera, this.box()));
    return this.reaches.get(camera.key);
  }

  // Whether the operation can change a selection on this node.
  live(op) {
    return opReaches(op, this.box(), (camera) => this.reach(camera));
  }

  // The points through one camera; the least recently used buffer makes room.
  projection(camera) {
    const slots = scratch.projections;
    let slot = slots.find((p) => p.camera?.key === camera.key);
    if (!slot) {
      slot = slots.reduce((a, b) => (a.used <= b.used ? a : b));
      const [X, Y, Z] = this.coords();
      slot.project(camera, X, Y, Z, this.n);
    }
    slot.used = ++this.clock;
    return slot;
  }
}

export const nodeFrame = (points, origin) => new NodeFrame(points, origin);

// Whether an operation can change a selection among points within `box` (reach(camera):
// the camera's reach there, cameraReach).
function opReaches(op, box, reach) {
  if (op.kind !== ADD && op.kind !== SUB) return true;
  if (op.lasso.never || lassoMisses(op.lasso, reach(op.lasso.camera))) return false;
  return !(op.clip && clipMisses(op.clip, box));
}

// Whether an operation, when it acts, puts points into the selection.
const putsIn = (op) => op.kind === ADD || op.kind === INVERT || op.kind === ALL || (op.kind === SEG && !op.sub);

// What a compiled selection can do to points within `box` ({min, max}, origin-relative):
// `live`, the places of the operations that can act there, and `selects`, whether any of
// them puts points in (a selection starts empty, so without one nothing there is selected).
export function selectionReach(plan, box) {
  const reaches = new Map();
  const reach = (camera) => {
    if (!reaches.has(camera.key)) reaches.set(camera.key, cameraReach(camera, box));
    return reaches.get(camera.key);
  };
  const live = [];
  let selects = false;
  plan.ops.forEach((op, i) => {
    if (!opReaches(op, box, reach)) return;
    live.push(i);
    selects ||= putsIn(op);
  });
  return { live, selects };
}

// A group's selection as it is built: the mask, and the points lassos added to it, so
// that giving the group's class looks at those only (every point once an operation
// other than a lasso ran, or the list is full).
class Picks {
  constructor(mask, n) {
    this.mask = mask;
    this.list = scratch.picked = grown(scratch.picked, n, Int32Array);
    this.count = 0;
    this.whole = false;
  }

  // The points that may be selected (some more than once), or null for every point.
  candidates() {
    return this.whole ? null : this.list.subarray(0, this.count);
  }
}

// One lasso on the selection: the points of the cells its rectangle covers (and those
// projected to infinity), the cheap tests first; the polygon test only where an edge
// crosses the cell (polygon_cells.js).
function applyLasso(frame, op, C, picks) {
  const L = op.lasso;
  const P = frame.projection(L.camera);
  const c0 = P.column(L.minx), c1 = P.column(L.maxx), r0 = P.row(L.miny), r1 = P.row(L.maxy);
  const states = scratch.cells;
  coverCells(P, L.vertices, L.index, r0, r1, c0, c1, states);
  for (let r = r0; r <= r1; ++r) {
    const row = (r - r0) * GRID;
    for (let c = c0; c <= c1;) {
      const state = states[row + c];
      const from = P.start[r * GRID + c];
      for (++c; c <= c1 && states[row + c] === state; ++c);
      if (state !== OUT) lassoRun(frame, op, C, picks, P, from, P.start[r * GRID + c], state === EDGE);
    }
  }
  lassoRun(frame, op, C, picks, P, P.start[GRID * GRID], P.end, true);
}

// The lasso's tests on the points from .. to of the projection's order; polygon: whether
// they need the polygon test (else they lie inside it).
function lassoRun(frame, op, C, picks, P, from, to, polygon) {
  const { minx, maxx, miny, maxy, index, near, far, imin, imax } = op.lasso;
  const depthBand = near !== null || far !== null;
  const intensityBand = imin !== null || imax !== null;
  const value = op.kind === SUB ? 0 : 1;
  const { excl, clip } = op;
  const { order, gx, gy, gd } = P;
  const I = frame.points.intensity;
  const [X, Y, Z] = clip ? frame.coords() : [null, null, null];
  const sel = picks.mask;
  const list = picks.list;
  for (let t = from; t < to; ++t) {
    const x = gx[t];
    if (!(minx <= x && x <= maxx)) continue;
    const y = gy[t];
    if (!(miny <= y && y <= maxy)) continue;
    const i = order[t];
    if (sel[i] === value) continue;
    if (depthBand && !((near === null || gd[t] >= near) && (far === null || gd[t] <= far))) continue;
    if (intensityBand && !((imin === null || I[i] >= imin) && (imax === null || I[i] <= imax))) continue;
    if (excl !== null && excl[C[i]] !== 0) continue;
    if (clip !== null && !clipInside(clip, X[i], Y[i], Z[i])) continue;
    if (polygon && !indexContains(index, x, y)) continue;
    sel[i] = value;
    if (value) {
      if (picks.count < list.length) list[picks.count++] = i;
      else picks.whole = true;
    }
  }
}

// The selection of one group's operations (already culled); every operation tests the
// classes as the group began.
function selectInto(frame, ops, C, picks) {
  const n = frame.n;
  const sel = picks.mask;
  const seg = frame.points.seg;
  for (const op of ops) {
    if (op.kind === ADD || op.kind === SUB) {
      applyLasso(frame, op, C, picks);
      continue;
    }
    picks.whole = true;
    const { excl, clip } = op;
    const [X, Y, Z] = clip ? frame.coords() : [null, null, null];
    const eligible = (i) => (excl === null || excl[C[i]] === 0) && (clip === null || clipInside(clip, X[i], Y[i], Z[i]));
    if (op.kind === INVERT) {
      for (let i = 0; i < n; ++i) sel[i] = !sel[i] && eligible(i) ? 1 : 0;
    } else if (op.kind === ALL) {
      for (let i = 0; i < n; ++i) sel[i] = eligible(i) ? 1 : 0;
    } else {
      const value = op.sub ? 0 : 1;
      for (let i = 0; i < n; ++i) if (op.ids.has(seg[i]) && eligible(i)) sel[i] = value;
    }
  }
}

function checkSeg(plan, points) {
  if (plan.hasSeg && !points.seg) throw new Error(MSG_SEG_IDS_MISSING);
}

// Replays the compiled log onto `points.classes` in place. keep: which groups' changes
// to give back ({indices, old}, from which `revert` undoes them): 'none', 'last' or 'all';
// the others are null. frame: the node's frame when the caller has one.
export function replayLog(plan, points, { keep = 'none', frame = null } = {}) {
  if (!plan.groups.length) return [];
  checkSeg(plan, points);
  const f = frame ?? new NodeFrame(points, plan.origin);
  const n = f.n;
  const C = points.classes;
  const sel = scratch.sel = grown(scratch.sel, n, Uint8Array);
  return plan.groups.map((g, gi) => {
    const kept = keep === 'all' || (keep === 'last' && gi === plan.groups.length - 1);
    const ops = g.ops.filter((op) => f.live(op));
    if (!ops.length) return kept ? { indices: new Uint32Array(0), old: new Uint8Array(0) } : null;
    sel.fill(0, 0, n);
    const picks = new Picks(sel, n);
    selectInto(f, ops, C, picks);
    return assign(picks.candidates(), sel, C, g.target, n, kept);
  });
}

// Gives the selected points (among `candidates`, or all n) class t; gives what it changed
// when `kept` (each point once: a point already given t is not changed again).
function assign(candidates, sel, C, t, n, kept) {
  const m = candidates ? candidates.length : n;
  const changed = kept ? [] : null;
  for (let k = 0; k < m; ++k) {
    const i = candidates ? candidates[k] : k;
    if (sel[i] && C[i] !== t) {
      if (kept) changed.push(i, C[i]);
      C[i] = t;
    }
  }
  if (!kept) return null;
  const out = { indices: new Uint32Array(changed.length / 2), old: new Uint8Array(changed.length / 2) };
  for (let k = 0; k < out.indices.length; ++k) {
    out.indices[k] = changed[2 * k];
    out.old[k] = changed[2 * k + 1];
  }
  return out;
}

// The selection mask of a compiled selection over the points' current classes (a new array).
export function selectionOf(plan, points, { frame = null } = {}) {
  const n = points.classes.length;
  const mask = new Uint8Array(n);
  if (!plan.ops.length) return mask;
  checkSeg(plan, points);
  const f = frame ?? new NodeFrame(points, plan.origin);
  const ops = plan.ops.filter((op) => f.live(op));
  if (ops.length) selectInto(f, ops, points.classes, new Picks(mask, n));
  return mask;
}

// A node as it arrives, its classes holding its base classes: the log replayed onto them
// and the selection's mask, in one frame. Gives {selected, lastChange} (what the log's
// newest group changed there, so that its undo needs no replay).
export function showEdits(logPlan, selectionPlan, points) {
  const frame = new NodeFrame(points, logPlan.origin);
  const changes = replayLog(logPlan, points, { keep: 'last', frame });
  return { selected: selectionOf(selectionPlan, points, { frame }), lastChange: changes.at(-1) ?? null };
}

// Compiles and replays in one call; gives every group's change.
export function replayEdits(points, origin, groups) {
  if (!groups || groups.length === 0) return [];
  return replayLog(compileLog(groups, origin), points, { keep: 'all' });
}

// Undoes one group's change as `replayLog` reported it.
export function revert(classes, { indices, old }) {
  for (let k = 0; k < indices.length; ++k) classes[indices[k]] = old[k];
}

// The share of the project's points a noise removal will mark, told from the points
// themselves: their neighbour counts under the very radius and minimum the run takes
// (neighbour_counts.js), over decoded nodes with their current classes.
//
// A node of the octree holds a thinned part of the points of its cube: the points lying
// anywhere are those of every node whose cube holds the place, at every depth. So the
// points around a place are gathered from all the nodes meeting it, never from the nodes
// drawn at the moment, which would read the cloud thinner than it is and most points as
// isolated. A cloud of up to WHOLE_COUNT_POINTS is counted whole: the forecast is then the
// run's own share. A larger one is counted in windows around sample points picked evenly
// through the file's order (so by where the points are, not by the volume they fill), each
// window a cube some forty radii wide whose points (or a few thousand of them, evenly
// taken) are counted with their neighbours within the radius beyond it; the forecast is
// the mean share of the windows.

import { NEIGHBOUR, SAMPLE_KEPT, SAMPLE_MARKABLE, countIsolated } from './neighbour_counts.js';

export const WHOLE_COUNT_POINTS = 500_000;
export const SAMPLE_WINDOWS = 48;
// A window's half side, in radii: wide enough to hold many scan lines and a tree or two,
// so that the windows' shares vary little about the cloud's.
const WINDOW_RADII = 20;
// The most points of a window tested (every so many of a denser window's points).
const WINDOW_SAMPLES = 4000;

// The classes the run may turn into noise (never classified, unclassified); it keeps
// every other.
const markable = (code) => code <= 1;

// The nodes holding points whose cube meets `box` ({min, max}, relative to the origin).
export function nodesMeeting(node, box, found = []) {
  for (let k = 0; k < 3; ++k) if (node.min[k] > box.max[k] || node.max[k] < box.min[k]) return found;
  if (node.pointCount > 0) found.push(node);
  for (const child of node.children) nodesMeeting(child, box, found);
  return found;
}

// `count` points picked evenly through the file's order: [{node, index}] (the index within
// its node).
export function samplePicks(tree, count) {
  const nodes = [...tree.nodes.values()].filter((n) => n.pointCount > 0).sort((a, b) => a.start - b.start);
  const picks = [];
  let at = 0;
  for (let k = 0; k < count; ++k) {
    const point = Math.floor(((k + 0.5) * tree.totalPoints) / count);
    while (nodes[at].start + nodes[at].pointCount <= point) at += 1;
    picks.push({ node: nodes[at], index: point - nodes[at].start });
  }
  return picks;
}

const inside = (box, p, i) => {
  for (let k = 0; k < 3; ++k) if (p[3 * i + k] < box.min[k] || p[3 * i + k] > box.max[k]) return false;
  return true;
};

// The points of `columns` ([{position, classification}]) inside `outer`, in one array for
// the count, with the role of each: a sample when inside `inner` (every `stride`-th of
// those), any point when there is no window.
function gathered(columns, window = null) {
  const take = [];
  let n = 0;
  let innerCount = 0;
  for (const c of columns) {
    const keep = [];
    for (let i = 0; i < c.classification.length; ++i) {
      if (!window || inside(window.outer, c.position, i)) {
        keep.push(i);
        if (window && inside(window.inner, c.position, i)) innerCount += 1;
      }
    }
    take.push(keep);
    n += keep.length;
  }
  const stride = Math.max(1, Math.ceil(innerCount / WINDOW_SAMPLES));
  const position = new Float32Array(3 * n);
  const role = new Uint8Array(n);
  let at = 0;
  let seen = 0;
  columns.forEach((c, j) => {
    for (const i of take[j]) {
      for (let k = 0; k < 3; ++k) position[3 * at + k] = c.position[3 * i + k];
      const sample = !window || (inside(window.inner, c.position, i) && seen++ % stride === 0);
      role[at] = !sample ? NEIGHBOUR : markable(c.classification[i]) ? SAMPLE_MARKABLE : SAMPLE_KEPT;
      at += 1;
    }
  });
  return { position, role };
}

// The share a run with `radius` and `minK` marks. tree: hierarchy.js; columnsOf(node) ->
// Promise of {position, classification} (relative to the origin, the current classes);
// count(request) -> Promise of countIsolated's answer (a worker's, on the page).
export async function forecastShare({
  tree, radius, minK, columnsOf, count = countIsolated, wholeLimit = WHOLE_COUNT_POINTS, windows = SAMPLE_WINDOWS,
}) {
  if (!(tree.totalPoints > 0)) return 0;
  const share = ({ samples, marked }) => (samples > 0 ? marked / samples : 0);
  if (tree.totalPoints <= wholeLimit) {
    const nodes = [...tree.nodes.values()].filter((n) => n.pointCount > 0);
    const columns = await Promise.all(nodes.map(columnsOf));
    return share(await count({ ...gathered(columns), radius, minK }));
  }
  const half = WINDOW_RADII * radius;
  const shares = await Promise.all(samplePicks(tree, windows).map(async ({ node, index }) => {
    const { position } = await columnsOf(node);
    const centre = [0, 1, 2].map((k) => position[3 * index + k]);
    const inner = { min: centre.map((v) => v - half), max: centre.map((v) => v + half) };
    const outer = { min: inner.min.map((v) => v - radius), max: inner.max.map((v) => v + radius) };
    const columns = await Promise.all(nodesMeeting(tree.root, outer).map(columnsOf));
    return share(await count({ ...gathered(columns, { inner, outer }), radius, minK }));
  }));
  return shares.reduce((sum, s) => sum + s, 0) / shares.length;
}

// Nodes a forecast decodes at once: the viewer's own loads keep their turn.
export const FORECAST_DECODES = 2;
const MSG_CLOSED = 'the forecast was given up';

// The forecasts of one state of the project's classes: each radius and minimum counted
// once, each node decoded once (the positions and classes kept, nothing else), a few at a
// time.
export class NoiseForecast {
  // decode(node) -> Promise of the node's columns; count: as forecastShare takes it.
  constructor({ tree, decode, count = countIsolated }) {
    Object.assign(this, { tree, decode, count });
    this.columns = new Map();
    this.shares = new Map();
    this.decoding = 0;
    this.waiting = [];
    this.closed = false;
  }

  // The classes or the project changed: the decodes still waiting are not made.
  close() { this.closed = true; }

  columnsOf(node) {
    return kept(this.columns, node.key, async () => {
      if (this.decoding >= FORECAST_DECODES) await new Promise((resolve) => this.waiting.push(resolve));
      if (this.closed) {
        this.waiting.shift()?.();
        throw new Error(MSG_CLOSED);
      }
      this.decoding += 1;
      try {
        const { position, classification } = await this.decode(node);
        return { position, classification };
      } finally {
        this.decoding -= 1;
        this.waiting.shift()?.();
      }
    });
  }

  share(radius, minK) {
    return kept(this.shares, `${radius} ${minK}`,
      () => forecastShare({ tree: this.tree, radius, minK, columnsOf: (n) => this.columnsOf(n), count: this.count }));
  }
}

// The promise kept under `key`, made when absent; one that fails is not kept, so that a
// later call tries again.
function kept(map, key, make) {
  if (!map.has(key)) {
    const promise = make();
    map.set(key, promise);
    promise.catch(() => { if (map.get(key) === promise) map.delete(key); });
  }
  return map.get(key);
}

// The selection counter against the points the selection holds: the selection's group
// replayed by the tools' rules on every point of the cloud. Counted over an octree of
// which only some nodes are loaded (a small display budget), with the rest read and
// counted by decoder workers (in-process here, behind the real message types), while
// they load and after.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { replayEdits } from '../src/edit_replay.js';
import { EditSession } from '../src/edit_session.js';
import { EditedNodes } from '../src/edited_nodes.js';
import { nodeBounds, nodeKey } from '../src/hierarchy.js';
import { NodeLoader } from '../src/node_loader.js';
import { tallyNode } from '../src/node_tally.js';
import { SelectionCensus, selectionText, selectsSome } from '../src/selection_census.js';
import { selectionCount, WorkerEdits } from '../src/worker_edits.js';
import { COUNT_NODE, DECODE_NODE, EDIT_LOG, EDIT_SELECTION, REPLAY_NODE } from '../src/worker_protocol.js';

const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
// Orthographic identity camera on 200 x 200 pixels: x, y in [-1, 1] map to pixels, y down.
const camera = { view: identity, proj: identity, width: 200, height: 200 };
const square = (x0, y0, x1, y1) => [[x0, y0], [x1, y0], [x1, y1], [x0, y1]];
const header = { scale: [0.001, 0.001, 0.001], offset: [0, 0, 0], center: [0, 0, 0], halfSize: 1, pdrf: 6, pointLength: 30 };
const origin = [0, 0, 0];
const UNUSED_CLASS = 200;

// An octree over [-1, 1]³: the root, its eight children and all 64 grandchildren, each
// with points spread through its cube (classes 1 to 3).
function makeTree() {
  let seed = 7;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2 ** 31; return seed / 2 ** 31; };
  const nodes = new Map();
  let start = 0;
  for (const [d, n] of [[0, 30], [1, 20], [2, 12]]) {
    for (let x = 0; x < 2 ** d; ++x) for (let y = 0; y < 2 ** d; ++y) for (let z = 0; z < 2 ** d; ++z) {
      const box = nodeBounds(header, d, x, y, z, origin);
      const raw = new Int32Array(3 * n);
      for (let i = 0; i < n; ++i) for (let k = 0; k < 3; ++k) raw[3 * i + k] = Math.round((box.min[k] + (box.max[k] - box.min[k]) * random()) * 1000);
      const key = nodeKey(d, x, y, z);
      nodes.set(key, {
        key, depth: d, ...box, pointCount: n, start, offset: nodes.size, byteSize: 1,
        raw, intensity: Uint16Array.from({ length: n }, () => Math.floor(1000 * random())), classes: Uint8Array.from({ length: n }, () => 1 + Math.floor(3 * random())),
      });
      start += n;
    }
  }
  return { nodes, totalPoints: start };
}
const TREE = makeTree();
const NODES = [...TREE.nodes.values()];
const byOffset = (offset) => NODES[offset];

// The decoder workers in-process: a node's "chunk" is its offset. `hold()` keeps the
// counts waiting until released; `fail` makes them fail.
function inProcessPool() {
  const worker = new WorkerEdits();
  const pool = {
    generation: 0, clients: [{}], counted: [], held: null, fail: null,
    hold() { let release; this.held = new Promise((r) => { release = r; }); return release; },
    async request(type, payload) {
      const message = structuredClone(payload);
      if (type === EDIT_LOG) { worker.setLog(message); return {}; }
      if (type === EDIT_SELECTION) { worker.setSelection(message); return {}; }
      if (type === REPLAY_NODE) return structuredClone(worker.apply(message.columns, message, message.baseClasses));
      const node = byOffset(message.chunk.at);
      const columns = { count: node.pointCount, raw: node.raw.slice(), intensity: node.intensity.slice(), classification: node.classes.slice(), position: new Float32Array(3 * node.pointCount), rgb: new Uint16Array(3 * node.pointCount) };
      if (type === DECODE_NODE) return structuredClone(worker.apply(columns, message, null));
      assert.equal(type, COUNT_NODE);
      pool.counted.push(node.key);
      await this.held;
      if (this.fail) throw new Error(this.fail);
      return structuredClone(selectionCount(worker.apply(columns, message, null)));
    },
    broadcast(type, payload) { return this.request(type, payload); },
  };
  return pool;
}

// A store of the loaded nodes as the point store keeps them.
function storeOf(arrived) {
  const entries = new Map();
  for (const [key, { node, columns }] of arrived) {
    const attributes = { classification: { array: columns.classification }, selected: { array: columns.selected } };
    entries.set(key, { value: { node, columns, points: { geometry: { attributes } } } });
  }
  return {
    cache: { entries, *values() { for (const e of entries.values()) yield e.value; } },
    retally(entry) { entry.columns.tally = tallyNode(entry.columns.classification, entry.columns.selected); },
  };
}

// The page for one session: the nodes of `loaded` drawn (the display budget), the census
// counting over every node.
async function page(session, loaded) {
  const pool = inProcessPool();
  const viewer = { pool, store: null, loader: null, changed() {} };
  const edits = new EditedNodes(viewer);
  edits.open({ header }, session);
  const arrived = new Map();
  viewer.loader = new NodeLoader({
    copc: { header, origin, readRange: async (begin) => ({ at: begin }) }, overlay: null, pool, edits, concurrency: NODES.length,
    onLoaded: (node, columns) => { edits.prepareNode(node, columns); arrived.set(node.key, { node, columns }); },
    onFailed: (node, error) => { throw error; },
  });
  viewer.loader.request(loaded, () => false);
  while (viewer.loader.active) await new Promise((r) => setTimeout(r, 1));
  viewer.store = storeOf(arrived);
  const census = new SelectionCensus({ count: (node) => edits.countSelected(node), loaded: (node) => edits.loadedSelected(node), source: () => viewer.store });
  census.open(TREE, Math.max(...header.scale));
  return { pool, viewer, edits, census };
}

const settled = async (census, session) => {
  while (!census.state(session).final && !census.state(session).failed) await new Promise((r) => setTimeout(r, 1));
  return census.state(session);
};

// The points the selection holds, by the tools' replay over every point: taken into a
// class no point has, each selected point shows whatever class it had.
function selectedByTheTools(session) {
  const groups = [...session.groups, { targetClass: UNUSED_CLASS, ops: session.selectionOps() }];
  let changed = 0;
  for (const node of NODES) {
    const points = { raw: node.raw, scale: header.scale, offset: header.offset, intensity: node.intensity, classes: node.classes.slice() };
    replayEdits(points, origin, groups);
    changed += points.classes.filter((c) => c === UNUSED_CLASS).length;
  }
  return changed;
}

// A lasso over the pixel square; clip: a box matrix (origin-relative into the unit cube).
const lasso = (x0, y0, x1, y1, options = {}) => (s) => s.lasso(square(x0, y0, x1, y1), camera, options);
const HALF_BOX = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, -1, -1, -1, 1]; // the octant x, y, z > 0

const SELECTIONS = [
  ['a lasso over part of the view', [lasso(20, 30, 120, 90)]],
  ['a lasso with a part taken away with Alt', [lasso(10, 10, 190, 190), lasso(60, 60, 140, 140, { subtract: true })]],
  ['a lasso leaving out a hidden class, after a group that changed classes', [lasso(0, 0, 90, 200, { filters: { excludeClasses: [2] } })], [lasso(40, 0, 200, 120)]],
  ['a lasso kept to a clip box', [lasso(0, 0, 200, 200, { filters: { clip: HALF_BOX } })]],
  ['a lasso through a depth band', [lasso(0, 0, 200, 200, { filters: { band: { near: -0.2, far: 0.4 } } })]],
  ['the inverse of a lasso', [lasso(80, 80, 120, 120), (s) => s.invert()]],
];
// Nodes drawn: none, the coarse ones (a small budget), every one.
const BUDGETS = [['nothing loaded', () => false], ['a small display budget', (n) => n.depth < 2], ['everything loaded', () => true]];

describe('the selection counter counts the selected points', () => {
  for (const [name, ops, before = []] of SELECTIONS) {
    for (const [budget, drawn] of BUDGETS) {
      test(`${name}, ${budget}`, async () => {
        const session = new EditSession({ origin });
        for (const op of before) op(session);
        if (before.length) session.classify(9);
        const { pool, edits, census } = await page(session, NODES.filter(drawn));
        for (const op of ops) op(session);
        edits.showSelection();
        const state = await settled(census, session);
        assert.equal(state.failed, null);
        assert.equal(state.selected, selectedByTheTools(session));
        assert.ok(state.selected > 0);
        // Loaded nodes count themselves: only the others are read.
        assert.ok(pool.counted.every((key) => !drawn(TREE.nodes.get(key))), `read loaded nodes: ${pool.counted}`);
      });
    }
  }

  test('nodes the selection cannot reach are not read; a lasso added reads only the nodes it reaches', async () => {
    const session = new EditSession({ origin });
    const { pool, census } = await page(session, []);
    lasso(0, 0, 40, 40)(session); // the corner x < -0.6, y > 0.6
    await settled(census, session);
    const reaches = (n) => n.min[0] < -0.6 && n.max[1] > 0.6;
    assert.deepEqual(new Set(pool.counted), new Set(NODES.filter(reaches).map((n) => n.key)));
    pool.counted.length = 0;
    lasso(160, 160, 200, 200)(session);
    const state = await settled(census, session);
    assert.deepEqual(new Set(pool.counted), new Set(NODES.filter((n) => n.max[0] > 0.6 && n.min[1] < -0.6).map((n) => n.key)));
    assert.equal(state.selected, selectedByTheTools(session));
  });

  test('while nodes are counted the count is not final and never above the whole; a change meanwhile starts over', async () => {
    const session = new EditSession({ origin });
    const { pool, edits, census } = await page(session, NODES.filter((n) => n.depth === 0));
    lasso(0, 0, 200, 200)(session);
    edits.showSelection();
    let release = pool.hold();
    const early = census.state(session);
    assert.equal(early.final, false);
    assert.ok(early.selected < selectedByTheTools(session));
    assert.match(selectionText({ ...early, drawn: 0 }), /^選択 [\d,]+ 点以上（集計中 0%）$/);
    assert.ok(selectsSome({ ...early, drawn: 0 }));
    // Another lasso while the first count waits: the replies under the old selection
    // do not reach the new count.
    lasso(50, 50, 150, 150, { subtract: true })(session);
    edits.showSelection();
    census.state(session);
    release();
    release = pool.hold();
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(census.state(session).final, false);
    release();
    const state = await settled(census, session);
    assert.equal(state.selected, selectedByTheTools(session));
    assert.equal(selectionText({ ...state, drawn: 0 }), `選択 ${state.selected.toLocaleString('ja-JP')} 点`);
  });

  test('points drawn from another source (a processing run\'s classes) are counted anew', async () => {
    const session = new EditSession({ origin });
    const { viewer, edits, census } = await page(session, NODES.filter((n) => n.depth < 2));
    lasso(0, 0, 200, 200, { filters: { excludeClasses: [3] } })(session);
    edits.showSelection();
    const before = (await settled(census, session)).selected;
    // The run gave every point class 3, and the page draws the points anew from it.
    const saved = NODES.map((n) => n.classes.slice());
    try {
      for (const n of NODES) n.classes.fill(3);
      viewer.store = null;
      const { edits: reloaded, viewer: again } = await page(session, NODES.filter((n) => n.depth < 2));
      viewer.store = again.store;
      viewer.loader = again.loader;
      reloaded.showSelection();
      assert.ok(before > 0);
      assert.equal((await settled(census, session)).selected, 0);
    } finally {
      NODES.forEach((n, i) => n.classes.set(saved[i]));
    }
  });

  test('a node that cannot be read leaves the counter on the drawn points, said as such', async () => {
    const session = new EditSession({ origin });
    const { pool, census } = await page(session, []);
    pool.fail = '読めません';
    lasso(0, 0, 200, 200)(session);
    const state = await settled(census, session);
    assert.equal(state.failed, '読めません');
    assert.equal(selectionText({ ...state, drawn: 1234 }), '選択 1,234 点（表示中の点だけ）');
    assert.deepEqual([selectsSome({ ...state, drawn: 0 }), selectsSome({ ...state, drawn: 3 })], [false, true]);
  });

  test('no selection counts nothing and reads nothing; a selection of no points says so', async () => {
    const session = new EditSession({ origin });
    const { pool, census } = await page(session, []);
    assert.deepEqual(census.state(session), { selected: 0, final: true, failed: null, share: 1 });
    lasso(0, 0, 200, 200, { filters: { excludeClasses: [1, 2, 3] } })(session);
    const state = await settled(census, session);
    assert.equal(state.selected, 0);
    assert.ok(pool.counted.length > 0);
    assert.equal(selectsSome({ ...state, drawn: 0 }), false);
  });
});

// Nodes reach the page with the edits already applied by the decoder workers; a node
// decoded under edits that changed meanwhile is replayed again before it is drawn, and a
// loaded node that cannot undo from its own record is replayed in a worker. The workers
// here run in-process behind the real message types, their messages cloned as posting
// clones them.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { EditSession } from '../src/edit_session.js';
import { replayEdits } from '../src/edit_replay.js';
import { EditedNodes } from '../src/edited_nodes.js';
import { NodeLoader } from '../src/node_loader.js';
import { WorkerEdits } from '../src/worker_edits.js';
import { DECODE_NODE, EDIT_LOG, EDIT_SELECTION, REPLAY_NODE } from '../src/worker_protocol.js';
import { tallyNode } from '../src/node_tally.js';

const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
// Orthographic identity camera on 200 x 200 pixels: x, y in [-1, 1] map to pixels.
const camera = { view: identity, proj: identity, width: 200, height: 200 };
const square = (x0, y0, x1, y1) => [[x0, y0], [x1, y0], [x1, y1], [x0, y1]];
const header = { scale: [0.001, 0.001, 0.001], offset: [0, 0, -1], pdrf: 6, pointLength: 30 };

// Three nodes of 40 points on a row across the view, classes 1 and 2.
const NODES = [0, 1, 2].map((k) => {
  const n = 40;
  const raw = new Int32Array(3 * n);
  for (let i = 0; i < n; ++i) raw.set([Math.round(-950 + 1900 * ((k * n + i) / (3 * n))), 0, -(i % 5)], 3 * i);
  return { key: `n${k}`, offset: 0, byteSize: 1, start: k * n, pointCount: n, raw, intensity: Uint16Array.from({ length: n }, (_, i) => 100 * i), classes: Uint8Array.from({ length: n }, (_, i) => 1 + (i % 2)) };
});

// The decoder workers in-process: decoding hands out the node's records; `hold` keeps
// the next decodes waiting until released.
function inProcessPool() {
  const worker = new WorkerEdits();
  const seen = [];
  let held = null;
  const pool = {
    generation: 0,
    clients: [{}],
    seen,
    hold() { let release; held = new Promise((r) => { release = r; }); return release; },
    async request(type, payload) {
      const message = structuredClone(payload);
      seen.push(type);
      if (type === EDIT_LOG) { worker.setLog(message); return {}; }
      if (type === EDIT_SELECTION) { worker.setSelection(message); return {}; }
      await (type === DECODE_NODE && held ? held : null);
      if (type === REPLAY_NODE) return structuredClone(worker.apply(message.columns, message, message.baseClasses));
      const node = NODES.find((n) => n.pointCount === message.count && n.raw.length === 3 * message.count && message.chunk.id === n.key);
      const columns = { count: node.pointCount, raw: node.raw.slice(), intensity: node.intensity.slice(), classification: node.classes.slice(), position: new Float32Array(3 * node.pointCount), rgb: new Uint16Array(3 * node.pointCount) };
      return structuredClone(worker.apply(columns, message, message.classes ?? null));
    },
    broadcast(type, payload) { return this.request(type, payload); },
  };
  return pool;
}

function setUp(session) {
  const pool = inProcessPool();
  const viewer = { pool, store: null, changed() {} };
  const edits = new EditedNodes(viewer);
  edits.open({ header }, session);
  const arrived = new Map();
  const loader = new NodeLoader({
    copc: { header, origin: [0, 0, 0], readRange: async () => ({ id: null }) },
    overlay: null, pool, edits, concurrency: 8,
    onLoaded: (node, columns) => { edits.prepareNode(node, columns); arrived.set(node.key, columns); },
    onFailed: (node, error) => { throw error; },
  });
  // Each node's "chunk" names it, so the in-process decoder knows which records to give.
  loader.copc.readRange = async (begin) => ({ id: NODES[begin].key });
  NODES.forEach((n, k) => { n.offset = k; });
  return { pool, viewer, edits, loader, arrived };
}

// What the tools give on one node: its records' classes with the log replayed.
function expectedClasses(session, node) {
  const points = { raw: node.raw, scale: header.scale, offset: header.offset, intensity: node.intensity, classes: node.classes.slice() };
  replayEdits(points, session.origin, session.groups);
  return Array.from(points.classes);
}
const loadAll = async (loader) => { loader.request(NODES, () => false); while (loader.active) await new Promise((r) => setTimeout(r, 1)); };

describe('nodes arriving from the workers', () => {
  test('come with the log and the selection replayed, and the newest group\'s change', async () => {
    const session = new EditSession();
    session.lasso(square(0, 0, 120, 200), camera, { filters: { excludeClasses: [2] } });
    session.classify(6);
    session.lasso(square(80, 0, 200, 200), camera);
    const { loader, arrived } = setUp(session);
    await loadAll(loader);
    for (const node of NODES) {
      const c = arrived.get(node.key);
      assert.deepEqual(Array.from(c.classification), expectedClasses(session, node), node.key);
      assert.deepEqual(Array.from(c.baseClasses), Array.from(node.classes));
      assert.deepEqual(c.selected, session.selectionMask({ raw: node.raw, scale: header.scale, offset: header.offset, intensity: node.intensity, classes: c.classification }));
      assert.deepEqual(c.tally, tallyNode(c.classification, c.selected));
      assert.ok(c.changes.length === 1 && c.changes[0].indices.length === c.classification.filter((v, i) => v !== node.classes[i]).length);
    }
  });

  test('decoded under a log that changed meanwhile, are replayed again before they are handed over', async () => {
    const session = new EditSession();
    const { pool, loader, arrived } = setUp(session);
    const release = pool.hold();
    loader.request(NODES, () => false);
    await new Promise((r) => setTimeout(r, 5));
    session.lasso(square(0, 0, 200, 200), camera);
    session.classify(9);
    session.lasso(square(0, 0, 50, 200), camera);
    release();
    while (loader.active) await new Promise((r) => setTimeout(r, 1));
    assert.ok(pool.seen.includes(REPLAY_NODE));
    for (const node of NODES) {
      const c = arrived.get(node.key);
      assert.deepEqual(Array.from(c.classification), expectedClasses(session, node));
      assert.equal(c.logVersion, session.version);
      assert.equal(c.selectionVersion, session.selectionVersion);
    }
  });

  test('a log that does not compile is reported with each node, drawn with its base classes', async () => {
    const session = new EditSession({ editLog: [{ targetClass: 2, ops: [{ op: 'seg', ids: [1] }] }] });
    const { loader, arrived, edits } = setUp(session);
    const errors = [];
    edits.onError = (message) => errors.push(message);
    await loadAll(loader);
    assert.equal(errors.length, NODES.length);
    assert.match(errors[0], /塊 ID/);
    assert.deepEqual(Array.from(arrived.get('n0').classification), Array.from(NODES[0].classes));
  });
});

describe('edits on nodes already loaded', () => {
  // A store holding the arrived nodes as the point store does: the columns' class and
  // selection arrays are the drawn attributes.
  function storeOf(arrived) {
    const entries = new Map();
    for (const [key, columns] of arrived) {
      const attributes = { classification: { array: columns.classification }, selected: { array: columns.selected } };
      entries.set(key, { value: { node: { key }, columns, points: { geometry: { attributes } } } });
    }
    return { cache: { entries, *values() { for (const e of entries.values()) yield e.value; } }, retally(entry) { entry.columns.tally = tallyNode(entry.columns.classification, entry.columns.selected); } };
  }

  test('undo goes back by the node\'s own record, or by a replay in a worker', async () => {
    const session = new EditSession();
    session.lasso(square(0, 0, 150, 200), camera);
    session.classify(5);
    session.lasso(square(50, 0, 200, 200), camera);
    session.classify(7);
    const { viewer, edits, loader, arrived } = setUp(session);
    await loadAll(loader);
    viewer.store = storeOf(arrived);
    session.undo();
    edits.showClasses(false);
    for (const node of NODES) assert.deepEqual(Array.from(arrived.get(node.key).classification), expectedClasses(session, node), 'from the record');
    // The group before has no record on these nodes: a worker replays them.
    session.undo();
    edits.showClasses(false);
    assert.ok([...viewer.store.cache.values()].every((e) => e.columns.replaying));
    while ([...viewer.store.cache.values()].some((e) => e.columns.replaying)) await new Promise((r) => setTimeout(r, 1));
    for (const node of NODES) {
      const c = arrived.get(node.key);
      assert.deepEqual(Array.from(c.classification), Array.from(node.classes), 'replayed');
      assert.deepEqual(c.tally, tallyNode(c.classification, c.selected));
    }
  });
});

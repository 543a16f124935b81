// The edits on the loaded nodes. The decoder workers replay the log and the selection
// on each node as they decode it (worker_edits.js), from copies this side sends once per
// change; a node that comes back replayed under edits that changed meanwhile goes back to
// a worker until it is up to date, so nothing heavy runs on the page's thread as nodes
// load. A change of the edits then reaches the nodes already loaded: a new selection or a
// new group is applied here (one set of operations), an undone group is put back from
// what it changed where the node kept that, else the node is replayed in a worker.
import { COUNT_NODE, EDIT_LOG, EDIT_SELECTION, REPLAY_NODE } from './worker_protocol.js';

export const MSG_EDITS_MOVING = '編集が変わり続けたため、この節に編集を反映できませんでした';
const MAX_ROUNDS = 16;

// The column buffers that travel with a node sent back to a worker.
const COLUMNS = ['position', 'raw', 'rgb', 'intensity', 'seg'];

export class EditedNodes {
  // viewer: {store, pool, changed()}; onError(message): an edit that could not be shown
  // on a node.
  constructor(viewer, { onError = () => {} } = {}) {
    Object.assign(this, { viewer, onError });
    this.edits = null;
    this.copc = null;
    this.sent = { pool: null, generation: -1, log: null, selection: null };
  }

  // A project opened: its edit session (edit_session.js).
  open(copc, session) {
    this.copc = copc;
    this.edits = session;
  }

  session() { return this.edits; }

  // The workers of `pool` hold the current log and selection (sent when they changed).
  sync(pool) {
    const s = this.session();
    if (!s) return;
    const sent = this.sent;
    if (sent.pool !== pool || sent.generation !== pool.generation) Object.assign(sent, { pool, generation: pool.generation, log: null, selection: null });
    const quiet = (promise) => promise.catch(() => {}); // a stopped worker fails its nodes instead
    if (sent.log !== s.version) {
      quiet(pool.broadcast(EDIT_LOG, s.logMessage()));
      sent.log = s.version;
    }
    if (sent.selection !== s.selectionVersion) {
      quiet(pool.broadcast(EDIT_SELECTION, s.selectionMessage()));
      sent.selection = s.selectionVersion;
    }
  }

  // Whether a node's columns follow the edits as they stand.
  current(columns) {
    const s = this.session();
    return !s || (columns.logVersion === s.version && columns.selectionVersion === s.selectionVersion);
  }

  // The node's columns replayed in a worker under the current edits (the columns' buffers
  // travel there and back).
  async replay(pool, columns, frame) {
    this.sync(pool);
    const sent = Object.fromEntries(COLUMNS.filter((k) => columns[k]).map((k) => [k, columns[k]]));
    Object.assign(sent, { count: columns.count, min: columns.min, max: columns.max, rgbMax: columns.rgbMax });
    const transfer = [...COLUMNS.filter((k) => columns[k]).map((k) => columns[k].buffer), columns.baseClasses.buffer];
    const reply = await pool.request(REPLAY_NODE, { columns: sent, baseClasses: columns.baseClasses, scale: frame.scale, offset: frame.offset }, transfer);
    return { ...columns, ...reply };
  }

  // Replays until the columns follow the edits (each change while a worker has the node
  // sends it back once more; edits changing faster than a node replays end in an error,
  // never in an endless round).
  async settle(pool, columns, frame) {
    let c = columns;
    for (let round = 0; !this.current(c); ++round) {
      if (round === MAX_ROUNDS) throw new Error(MSG_EDITS_MOVING);
      c = await this.replay(pool, c, frame);
    }
    return c;
  }

  // A node arrives up to date: it keeps the newest group's change for undo, and reports
  // an edit it could not show.
  prepareNode(node, columns) {
    const s = this.session();
    columns.changes = [];
    if (s && columns.lastChange) columns.changes[s.editCount - 1] = columns.lastChange;
    if (columns.editError) this.onError(columns.editError);
  }

  // Points of one node as the replay takes them.
  pointsOf(columns) {
    const { header } = this.copc;
    return { raw: columns.raw, scale: header.scale, offset: header.offset, intensity: columns.intensity, classes: columns.classification, seg: columns.seg ?? null };
  }

  *entries() {
    if (this.viewer.store) yield* this.viewer.store.cache.values();
  }

  // Selected points among those drawn now (nodes that arrive later count once they do).
  get selectedCount() { return this.viewer.store?.drawnTally().selected ?? 0; }

  // The selected points of a loaded node that follows the edits as they stand (a node a
  // worker is replaying does not yet), or null.
  loadedSelected(node) {
    const c = this.viewer.store?.cache.entries.get(node.key)?.value.columns;
    return c && !c.replaying && !c.editError ? c.tally.selected : null;
  }

  // A node read and counted in a worker under the edits as they stand (COUNT_NODE).
  async countSelected(node) {
    const { loader, pool } = this.viewer;
    if (!loader) throw new Error('点群が開かれていません');
    const { request, transfer } = await loader.read(node);
    this.sync(pool);
    return pool.request(COUNT_NODE, request, transfer);
  }

  // After the selection changed: masks and counts of every loaded node (those a worker
  // replays get theirs from it).
  showSelection() {
    const s = this.session();
    for (const entry of this.entries()) {
      if (entry.columns.replaying) continue;
      const attr = entry.points.geometry.attributes.selected;
      if (s.hasSelection) attr.array.set(s.selectionMask(this.pointsOf(entry.columns)));
      else attr.array.fill(0);
      attr.needsUpdate = true;
      this.viewer.store.retally(entry);
    }
  }

  // After the log changed: the new group applied to every loaded node (each keeps what
  // the group changed, by the group's place in the log), or the last one undone; the
  // selection follows (showSelection).
  showClasses(added) {
    const s = this.session();
    const at = s.editCount;
    for (const entry of this.entries()) {
      const c = entry.columns;
      if (c.replaying) continue;
      if (added) {
        c.changes[at - 1] = s.applyLast(this.pointsOf(c));
      } else if (c.changes[at]) {
        s.undoOnto(this.pointsOf(c), c.baseClasses, c.changes[at]);
        c.changes.length = at;
      } else {
        this.replayLoaded(entry);
        continue;
      }
      entry.points.geometry.attributes.classification.needsUpdate = true;
    }
  }

  // A loaded node replayed in a worker from copies of its columns; its classes, selection
  // and counts change when the reply comes (unless it left the cache meanwhile).
  async replayLoaded(entry) {
    const c = entry.columns;
    const pool = this.viewer.pool;
    c.replaying = true;
    try {
      const copy = { ...Object.fromEntries(COLUMNS.filter((k) => c[k]).map((k) => [k, c[k].slice()])), count: c.count, baseClasses: c.baseClasses.slice() };
      const done = await this.settle(pool, { ...copy, logVersion: null }, this.copc.header);
      if (this.viewer.store?.cache.entries.get(entry.node.key)?.value !== entry) return;
      const attributes = entry.points.geometry.attributes;
      attributes.classification.array.set(done.classification);
      attributes.selected.array.set(done.selected);
      attributes.classification.needsUpdate = true;
      attributes.selected.needsUpdate = true;
      c.changes = [];
      if (done.lastChange) c.changes[this.session().editCount - 1] = done.lastChange;
      this.viewer.store.retally(entry);
      this.viewer.changed();
    } catch (error) {
      this.onError(String(error?.message ?? error));
    } finally {
      c.replaying = false;
    }
  }
}

// The selection counted over the whole cloud: every point it holds, those that already
// have the class a classify would give included (the tools replay the selection on every
// point of the file), not only those drawn now. The nodes no operation that puts points
// into the selection can reach (their cube, widened by `margin`, misses every such lasso
// and clip box) hold none and are never read; a loaded node that follows the edits gives
// its own count; the others are read and counted in the decoder workers, a few at a time,
// in the background. A node's count is kept under the points' source, the edit log's
// version and the operations that reach it, so a lasso drawn next to others reads only
// the nodes it reaches.
import { selectionReach } from './edit_replay.js';

const fmt = (n) => n.toLocaleString('ja-JP');
// Times a node is read again when its count came back under other edits than asked for.
const MAX_ROUNDS = 4;

const NOTHING = Object.freeze({ selected: 0, final: true, failed: null, share: 1 });

export class SelectionCensus {
  // count(node): a promise of the node's count under the edits as they stand, from a
  // decoder worker ({selected, logVersion, selectionVersion, editError}); loaded(node): the
  // selected points of a loaded node that follows the edits, or null; source(): what the
  // points are drawn from now (another one, such as a processing run's classes, counts
  // anew); onChange(): the count moved on.
  constructor({ count, loaded = () => null, source = () => null, onChange = () => {}, concurrency = 2 }) {
    Object.assign(this, { count, loaded, source, onChange, concurrency });
    this.sources = { last: null, generation: 0 };
    this.open(null);
  }

  // A cloud opened: tree, its hierarchy ({nodes}); margin, how far a point may lie
  // outside its node's cube (the coordinates' step).
  open(tree, margin = 0) {
    this.tree = tree;
    this.margin = margin;
    this.known = new Map(); // node key -> {key, selected}
    this.ids = new Map(); // an operation's text -> its number
    this.run = null;
  }

  // The selection of `session` (edit_session.js) as counted so far: {selected, final,
  // failed (what kept it from being counted, or null), share (of the points to read, read)}.
  state(session) {
    if (!session?.hasSelection || !this.tree) return NOTHING;
    if (this.source() !== this.sources.last) this.sources = { last: this.source(), generation: this.sources.generation + 1 };
    const versions = `${this.sources.generation}/${session.version}/${session.selectionVersion}`;
    if (this.run?.versions !== versions) this.start(session, versions);
    const r = this.run;
    return { selected: r.selected, final: r.left === 0 && !r.failed, failed: r.failed, share: r.points ? r.read / r.points : 1 };
  }

  idOf(op) {
    const text = JSON.stringify(op);
    if (!this.ids.has(text)) this.ids.set(text, this.ids.size);
    return this.ids.get(text);
  }

  padded(node) {
    const m = this.margin;
    return { min: node.min.map((v) => v - m), max: node.max.map((v) => v + m) };
  }

  start(session, versions) {
    const plan = session.selectionPlan();
    const ids = session.selectionOps().map((op) => this.idOf(op));
    const run = {
      versions, log: session.version, selection: session.selectionVersion, selected: 0, left: 0, points: 0, read: 0, failed: null, queue: [], active: 0,
    };
    this.run = run;
    for (const node of this.tree.nodes.values()) {
      if (!(node.pointCount > 0)) continue;
      const { live, selects } = selectionReach(plan, this.padded(node));
      if (!selects) continue;
      const key = `${this.sources.generation}|${session.version}|${live.map((i) => ids[i]).join(',')}`;
      const known = this.known.get(node.key);
      if (known?.key === key) {
        run.selected += known.selected;
        continue;
      }
      const loaded = this.loaded(node);
      if (loaded !== null) {
        this.known.set(node.key, { key, selected: loaded });
        run.selected += loaded;
        continue;
      }
      run.queue.push({ node, key, rounds: 0 });
      run.points += node.pointCount;
    }
    run.left = run.queue.length;
    this.pump(run);
  }

  pump(run) {
    while (run === this.run && !run.failed && run.active < this.concurrency && run.queue.length) {
      const item = run.queue.pop();
      run.active += 1;
      this.count(item.node)
        .then((reply) => this.counted(run, item, reply))
        .catch((error) => {
          if (run !== this.run || run.failed) return;
          run.failed = String(error?.message ?? error);
          this.onChange();
        })
        .finally(() => {
          run.active -= 1;
          this.pump(run);
        });
    }
  }

  counted(run, item, reply) {
    if (reply.editError) throw new Error(reply.editError);
    if (reply.logVersion !== run.log || reply.selectionVersion !== run.selection) {
      // Counted under edits changed meanwhile: a run that still stands reads it again.
      if (run !== this.run) return;
      if (++item.rounds === MAX_ROUNDS) throw new Error('編集が変わり続けたため、選択を数えられませんでした');
      run.queue.push(item);
      return;
    }
    this.known.set(item.node.key, { key: item.key, selected: reply.selected });
    if (run !== this.run) return;
    run.selected += reply.selected;
    run.read += item.node.pointCount;
    run.left -= 1;
    this.onChange();
  }
}

// The counter's words for a selection's state (SelectionCensus.state, with `drawn`, the
// selected points among those drawn): the whole count once known; while it is counted,
// the points found so far; where it cannot be counted, the drawn points', said as such.
export function selectionText({ selected, final, failed, share, drawn }) {
  if (failed) return `選択 ${fmt(drawn)} 点（表示中の点だけ）`;
  if (final) return `選択 ${fmt(selected)} 点`;
  const percent = `${Math.floor(100 * share)}%`;
  return selected ? `選択 ${fmt(selected)} 点以上（集計中 ${percent}）` : `選択 集計中（${percent}）`;
}

// Whether the selection holds any point: none once the count is known to be 0.
export const selectsSome = ({ selected, final, failed, drawn }) => (failed ? drawn > 0 : selected > 0 || !final);

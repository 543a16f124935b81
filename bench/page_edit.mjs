// The page's side of bench/page_edit_bench.py: reads the points the driver wrote (the
// records' int32 x y z, intensity, classes) and times, with the page's own modules, one
// lasso's selection over all of them, the replay of the driver's log and the undo of
// its last group. Prints one
// JSON line. Usage: node bench/page_edit.mjs DIR REPEAT
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { EditSession } from '../app/frontend/src/edit_session.js';

const [dir, repeatText] = process.argv.slice(2);
const repeat = Number(repeatText) || 3;
const meta = JSON.parse(readFileSync(join(dir, 'meta.json'), 'utf-8'));
const view = (name, Type) => { const b = readFileSync(join(dir, name)); return new Type(b.buffer, b.byteOffset, b.byteLength / Type.BYTES_PER_ELEMENT); };
const raw = view('raw.bin', Int32Array);
const intensity = view('intensity.bin', Uint16Array);
const base = view('classes.bin', Uint8Array);
const classes = base.slice();
const points = { raw, scale: meta.scale, offset: meta.offset, intensity, classes };

function best(run) {
  let seconds = Infinity;
  for (let i = 0; i < repeat; ++i) {
    classes.set(base);
    const t = performance.now();
    run();
    seconds = Math.min(seconds, (performance.now() - t) / 1000);
  }
  return seconds;
}

const session = new EditSession({ origin: meta.origin });
const lassoSeconds = best(() => {
  session.clearSelection();
  session.lasso(meta.lasso, meta.camera);
  session.selectionMask(points);
});
// The same lasso node by node, as the page does.
const nodes = [];
for (let a = 0; a < classes.length; a += meta.node) {
  const b = Math.min(classes.length, a + meta.node);
  nodes.push({ base: base.subarray(a, b), points: { raw: raw.subarray(3 * a, 3 * b), scale: meta.scale, offset: meta.offset, intensity: intensity.subarray(a, b), classes: classes.subarray(a, b) } });
}
let nodesReached = 0;
const lassoNodesSeconds = best(() => {
  nodesReached = 0;
  for (const node of nodes) if (session.selectionMask(node.points).some((v) => v)) nodesReached += 1;
});
const log = new EditSession({ origin: meta.origin, editLog: meta.groups });
const replaySeconds = best(() => log.replayOnto(points, base));
const replayed = classes.slice();
writeFileSync(join(dir, 'page_classes.bin'), replayed);
// The log node by node, as the page's workers replay it on the nodes they decode.
const replayNodesSeconds = best(() => { for (const node of nodes) log.replayOnto(node.points, node.base); });
const nodesRight = classes.every((c, i) => c === replayed[i]);
// Undo of the last group: from what it changed, as the page does for loaded nodes.
const last = new EditSession({ origin: meta.origin, editLog: meta.groups.slice(0, -1) });
last.replayOnto(points, base);
const before = classes.slice();
last.groups.push(meta.groups.at(-1));
last.undoable += 1;
const changed = last.applyLast(points);
const after = classes.slice();
let undoSeconds = Infinity;
for (let i = 0; i < repeat; ++i) {
  classes.set(after);
  const t = performance.now();
  last.undoOnto(points, base, changed);
  undoSeconds = Math.min(undoSeconds, (performance.now() - t) / 1000);
}
const undoRight = classes.every((c, i) => c === before[i]);
process.stdout.write(`${JSON.stringify({ lassoSeconds, lassoNodesSeconds, nodesReached, nodes: nodes.length, replaySeconds, replayNodesSeconds, nodesRight, undoSeconds, undoRight })}\n`);

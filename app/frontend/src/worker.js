// The decoder worker: decodes LAZ chunks with laz-perf's WASM build and applies the
// page's edits to each node it decodes (worker_edits.js); counts the noise forecast's
// neighbours too. The WASM module is fetched from the page's origin and compiled while it
// streams in.
import { createLazPerf } from 'laz-perf/lib/worker/index.js';
import { decodeChunk } from './chunk_decoder.js';
import { countIsolated } from './neighbour_counts.js';
import { columnTransfers, recordColumns } from './point_records.js';
import { editTransfers, selectionCount, WorkerEdits } from './worker_edits.js';
import { COUNT_NODE, DECODE, DECODE_NODE, EDIT_LOG, EDIT_SELECTION, NOISE_COUNT, REPLAY_NODE, serve } from './worker_protocol.js';

const lazPerfReady = createLazPerf({ locateFile: (file) => `/${file}` });
const edits = new WorkerEdits();

async function decode({ chunk, pdrf, pointLen, count }) {
  const points = decodeChunk(await lazPerfReady, chunk, pdrf, pointLen, count).buffer;
  return { reply: { points }, transfer: [points] };
}

// A node's columns with the edits applied, and what they hand back.
function edited(columns, request, base) {
  const out = edits.apply(columns, request, base);
  return { reply: out, transfer: [...new Set([...columnTransfers(out), ...editTransfers(out), ...(out.seg ? [out.seg.buffer] : [])])] };
}

async function decodeNode(request) {
  const records = decodeChunk(await lazPerfReady, request.chunk, request.pdrf, request.pointLength, request.count);
  const columns = recordColumns(records, request);
  if (request.seg) columns.seg = request.seg;
  return edited(columns, request, request.classes ?? null);
}

// A node counted for the selection's census: nothing but its count goes back.
async function countNode(request) {
  const { reply } = await decodeNode(request);
  return { reply: selectionCount(reply) };
}

// A decoded node sent back because the edits changed meanwhile: {columns, baseClasses,
// scale, offset}.
function replayNode(request) {
  return edited(request.columns, request, request.baseClasses);
}

serve(self, {
  [DECODE]: decode,
  [DECODE_NODE]: decodeNode,
  [REPLAY_NODE]: replayNode,
  [COUNT_NODE]: countNode,
  [EDIT_LOG]: (message) => { edits.setLog(message); return { reply: {} }; },
  [EDIT_SELECTION]: (message) => { edits.setSelection(message); return { reply: {} }; },
  [NOISE_COUNT]: (message) => ({ reply: countIsolated(message) }),
});

// The decoder worker: decodes LAZ chunks with laz-perf's WASM build. The WASM module is
// fetched from the page's origin and compiled while it streams in.
import { createLazPerf } from 'laz-perf/lib/worker/index.js';
import { decodeChunk } from './chunk_decoder.js';
import { columnTransfers, recordColumns } from './point_records.js';
import { DECODE, DECODE_NODE, serve } from './worker_protocol.js';

const lazPerfReady = createLazPerf({ locateFile: (file) => `/${file}` });

async function decode({ chunk, pdrf, pointLen, count }) {
  const points = decodeChunk(await lazPerfReady, chunk, pdrf, pointLen, count).buffer;
  return { reply: { points }, transfer: [points] };
}

async function decodeNode(request) {
  const records = decodeChunk(await lazPerfReady, request.chunk, request.pdrf, request.pointLength, request.count);
  const columns = recordColumns(records, request);
  return { reply: columns, transfer: columnTransfers(columns) };
}

serve(self, { [DECODE]: decode, [DECODE_NODE]: decodeNode });

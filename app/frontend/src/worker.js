// The decoder worker: decodes LAZ chunks with laz-perf's WASM build into raw point
// records. The WASM module is fetched from the page's origin and compiled while it
// streams in.
import { createLazPerf } from 'laz-perf/lib/worker/index.js';
import { DECODE, serve } from './worker_protocol.js';

const lazPerfReady = createLazPerf({ locateFile: (file) => `/${file}` });

// {chunk: ArrayBuffer, pdrf, pointLen, count} -> {points: ArrayBuffer of count records}
async function decode({ chunk, pdrf, pointLen, count }) {
  const lazPerf = await lazPerfReady;
  const bytes = new Uint8Array(chunk);
  const chunkPtr = lazPerf._malloc(bytes.length);
  const outPtr = lazPerf._malloc(Math.max(1, count * pointLen));
  const decoder = new lazPerf.ChunkDecoder();
  try {
    lazPerf.HEAPU8.set(bytes, chunkPtr);
    decoder.open(pdrf, pointLen, chunkPtr);
    for (let i = 0; i < count; ++i) decoder.getPoint(outPtr + i * pointLen);
    // HEAPU8 is read again: the heap may have grown and been replaced meanwhile.
    const points = lazPerf.HEAPU8.slice(outPtr, outPtr + count * pointLen).buffer;
    return { reply: { points }, transfer: [points] };
  } finally {
    lazPerf._free(chunkPtr);
    lazPerf._free(outPtr);
    decoder.delete();
  }
}

serve(self, { [DECODE]: decode });

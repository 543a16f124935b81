// Decodes one LAZ chunk with laz-perf's WASM build into raw point records, once the chunk
// can hold what it states (laz_chunk.js). WASM memory is freed in `finally`, whatever
// happens inside.
import { checkChunk } from './laz_chunk.js';

export function decodeChunk(lazPerf, chunk, pdrf, pointLength, count) {
  const bytes = new Uint8Array(chunk);
  checkChunk(bytes, pdrf, pointLength, count);
  const chunkPtr = lazPerf._malloc(bytes.length);
  const outPtr = lazPerf._malloc(Math.max(1, count * pointLength));
  const decoder = new lazPerf.ChunkDecoder();
  try {
    lazPerf.HEAPU8.set(bytes, chunkPtr);
    decoder.open(pdrf, pointLength, chunkPtr);
    for (let i = 0; i < count; ++i) decoder.getPoint(outPtr + i * pointLength);
    // HEAPU8 is read again: the heap may have grown and been replaced meanwhile.
    return lazPerf.HEAPU8.slice(outPtr, outPtr + count * pointLength);
  } finally {
    lazPerf._free(chunkPtr);
    lazPerf._free(outPtr);
    decoder.delete();
  }
}

// What a COPC node's LAZ chunk states about itself, held against the chunk's bytes before
// laz-perf sees it (the tools ask the same of heskin's chunk check). laz-perf sizes a buffer
// by each layer size a chunk states: one changed byte would grow the worker's heap by
// gigabytes before the decoder found that the chunk cannot hold it.
//
// A chunk holds its first point raw, its point count (uint32), one uint32 byte size per layer,
// then the layers. laz-perf takes the layers from the point format and record length: Point14's
// 9, RGB (format 7) 1, RGB and NIR (format 8) 2, and one per extra byte.
import { CopcError, MIN_RECORD_LENGTH } from './copc_header.js';

// Points one compressed byte can hold at most: a run of identical points, the densest a LAZ
// coder writes, takes about 500 a byte.
export const MAX_POINTS_PER_BYTE = 4096;
const POINT14_LAYERS = 9;
const COLOUR_LAYERS = { 6: 0, 7: 1, 8: 2 };

// Throws a CopcError saying what is wrong unless `bytes` (the node's chunk, a Uint8Array) can be
// decoded as `count` points of `pdrf` records `pointLength` bytes long.
export function checkChunk(bytes, pdrf, pointLength, count) {
  if (count === 0) return;
  const layers = POINT14_LAYERS + COLOUR_LAYERS[pdrf] + (pointLength - MIN_RECORD_LENGTH[pdrf]);
  const head = pointLength + 4 + 4 * layers;
  if (bytes.length < head) throw new CopcError(`節のデータ（${bytes.length} バイト）が短すぎます（先頭の点と層の長さに ${head} バイト必要です）`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const stated = view.getUint32(pointLength, true);
  if (stated !== count) throw new CopcError(`節のデータの点数 ${stated} が階層の点数 ${count} と合いません`);
  let sum = 0;
  for (let i = 0; i < layers; ++i) sum += view.getUint32(pointLength + 4 + 4 * i, true);
  if (head + sum > bytes.length) throw new CopcError(`節のデータの層の長さ（計 ${sum} バイト）がデータの ${bytes.length} バイトを超えます`);
  if (count > bytes.length * MAX_POINTS_PER_BYTE) throw new CopcError(`節の点数 ${count} がデータの ${bytes.length} バイトには多すぎます`);
}

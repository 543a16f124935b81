// What a COPC node's LAZ chunk states about itself, held against the chunk's bytes before
// laz-perf sees it (the tools ask the same of heskin's chunk check, and both run the cases of
// modules/heskin/tests/laz_record_vectors.json). laz-perf sizes a buffer by each layer size a
// chunk states: one changed byte would grow the worker's heap by gigabytes before the decoder
// found that the chunk cannot hold it.
//
// A chunk holds its first point raw, its point count (uint32), one uint32 byte size per layer,
// then the layers. laz-perf reads no LAZ record: it lays a chunk out by the point format and
// record length alone, Point14's 9 layers, RGB (format 7) 1, RGB and NIR (format 8) 2, and one
// per extra byte. The import holds a COPC file's record to exactly those items, so the tools
// lay its chunks out alike.
import { CopcError, MIN_RECORD_LENGTH } from './copc_header.js';

// Points one compressed byte can hold at most: a run of identical points, the densest a LAZ
// coder writes, takes about 500 a byte.
export const MAX_POINTS_PER_BYTE = 4096;
const POINT14_LAYERS = 9;
const COLOUR_LAYERS = { 6: 0, 7: 1, 8: 2 };

// The layer sizes a chunk of `pdrf` records `pointLength` bytes long states, as laz-perf reads it.
export function chunkLayers(pdrf, pointLength) {
  return POINT14_LAYERS + COLOUR_LAYERS[pdrf] + (pointLength - MIN_RECORD_LENGTH[pdrf]);
}

// What is wrong with `bytes` (the node's chunk, a Uint8Array) listed with `count` points of
// `pdrf` records `pointLength` bytes long: null for a chunk laz-perf can be given, else the
// fault ('short', 'count', 'layers' or 'dense') with what the chunk needs or states.
export function chunkFault(bytes, pdrf, pointLength, count) {
  if (count === 0) return null;
  const layers = chunkLayers(pdrf, pointLength);
  const head = pointLength + 4 + 4 * layers;
  if (bytes.length < head) return { kind: 'short', head };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const stated = view.getUint32(pointLength, true);
  if (stated !== count) return { kind: 'count', stated };
  let sum = 0;
  for (let i = 0; i < layers; ++i) sum += view.getUint32(pointLength + 4 + 4 * i, true);
  if (head + sum > bytes.length) return { kind: 'layers', sum };
  if (count > bytes.length * MAX_POINTS_PER_BYTE) return { kind: 'dense' };
  return null;
}

// What is wrong with a chunk of each fault, as the page shows a node it cannot load
// ("点群の一部（…）を読めませんでした: …"): in the user's words, which are the tools' for the same
// fault (modules/failure_texts/copc_faults.py), never the chunk's byte or point counts.
const FAULT_WORDS = {
  short: '節の圧縮データが壊れています',
  count: '節のデータの点数が階層と合いません',
  layers: '節の圧縮データが壊れています',
  dense: '階層に、データの大きさに収まらない点数の節があります',
};

// Throws a CopcError saying what is wrong unless `bytes` can be decoded as `count` points of
// `pdrf` records `pointLength` bytes long.
export function checkChunk(bytes, pdrf, pointLength, count) {
  const fault = chunkFault(bytes, pdrf, pointLength, count);
  if (fault !== null) throw new CopcError(FAULT_WORDS[fault.kind]);
}

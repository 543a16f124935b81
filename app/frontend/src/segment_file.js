// The segment file ("PCSG") read by byte range: "PCSG", a little-endian uint32 version and
// header length, the JSON header, then one little-endian uint32 piece number per point in
// the COPC file's point order (its chunks in file order). 0xFFFFFFFF marks no piece.
import { call } from './bridge.js';
import { readRange } from './range_reader.js';

export const SEG_MAGIC = 'PCSG';
export const SEG_NONE = 0xFFFFFFFF;
export const SEG_PREFIX = 12;
// A header is a short JSON object; anything longer is not one of ours.
export const SEG_HEADER_MAX = 1 << 20;

export const MSG_SEG_NOT = '塊ファイルではありません';
export const MSG_SEG_TRUNCATED = '塊ファイルが途中で切れています';
export const MSG_SEG_HEADER = '塊ファイルのヘッダーが読めません';
export const msgSegCount = (seg, points) => `塊ファイルの点数が点群と一致しません（塊ファイル ${seg} 点、点群 ${points} 点）`;
export const MSG_NO_PIECE = 'この点はどの塊にも属していません';

// readRange(begin, end) over the segment file; length: its length in bytes; points: the
// project's point count. Nodes read their piece numbers by their first point (`node.start`).
export async function openSegments(readRange, length, points) {
  if (length < SEG_PREFIX) throw new Error(MSG_SEG_TRUNCATED);
  const head = new Uint8Array(await readRange(0, SEG_PREFIX));
  if (head.length < SEG_PREFIX) throw new Error(MSG_SEG_TRUNCATED);
  if (String.fromCharCode(...head.subarray(0, 4)) !== SEG_MAGIC) throw new Error(MSG_SEG_NOT);
  const hlen = new DataView(head.buffer, head.byteOffset, SEG_PREFIX).getUint32(8, true);
  if (hlen > SEG_HEADER_MAX || SEG_PREFIX + hlen > length) throw new Error(MSG_SEG_HEADER);
  let header;
  try {
    header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(await readRange(SEG_PREFIX, SEG_PREFIX + hlen)));
  } catch {
    throw new Error(MSG_SEG_HEADER);
  }
  if (!header || typeof header !== 'object' || Array.isArray(header)) throw new Error(MSG_SEG_HEADER);
  if (Number(header.points) !== points) throw new Error(msgSegCount(header.points, points));
  const body = SEG_PREFIX + hlen;
  if (length - body < points * 4) throw new Error(MSG_SEG_TRUNCATED);
  return {
    header,
    // The piece numbers of the points [start, start + count) in file point order.
    read: async (start, count) => labelsOf(await readRange(body + start * 4, body + (start + count) * 4), count),
  };
}

// The piece numbers at `source` (range_reader.js: a bundle's member or a plain file). They
// keep their source: a save that moves the member moves the source (project_save.js).
export async function segmentsAt(source, points, transport = call) {
  const read = (begin, end) => readRange(source, begin, end, transport);
  return { ...await openSegments(read, source.length ?? Number.MAX_SAFE_INTEGER, points), source };
}

// Little-endian uint32 piece numbers whatever the machine; a short range is refused.
export function labelsOf(bytes, count) {
  const b = new Uint8Array(bytes);
  if (b.length < count * 4) throw new Error(MSG_SEG_TRUNCATED);
  const view = new DataView(b.buffer, b.byteOffset, count * 4);
  const out = new Uint32Array(count);
  for (let i = 0; i < count; ++i) out[i] = view.getUint32(4 * i, true);
  return out;
}

// The piece to select from a picked point's number.
export function pieceOf(label) {
  if (label === SEG_NONE || label === undefined) throw new Error(MSG_NO_PIECE);
  return label;
}

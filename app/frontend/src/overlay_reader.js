// The overlay "PCOV": one class byte per point in file point order behind a small
// header ("PCOV", version 1, the JSON header's length, the JSON header). The page reads
// the header once and each node's classes by byte range.
import { call } from './bridge.js';
import { readRange } from './range_reader.js';

const MAX_HEADER = 64 * 1024 * 1024;

export class OverlayError extends Error {}

// readRange(begin, end) over the overlay member; length: the member's length.
export async function openOverlay(readRange, length) {
  if (length < 12) throw new OverlayError('分類データ（オーバーレイ）が短すぎます');
  const head = new DataView(await readRange(0, 12));
  const magic = String.fromCharCode(head.getUint8(0), head.getUint8(1), head.getUint8(2), head.getUint8(3));
  if (magic !== 'PCOV') throw new OverlayError('分類データ（オーバーレイ）の形式が違います');
  const version = head.getUint32(4, true);
  if (version !== 1) throw new OverlayError(`未対応の分類データの版です: ${version}`);
  const headerLength = head.getUint32(8, true);
  if (headerLength > MAX_HEADER || 12 + headerLength > length) throw new OverlayError('分類データのヘッダー長が不正です');
  let header;
  try {
    header = JSON.parse(new TextDecoder().decode(await readRange(12, 12 + headerLength)));
  } catch {
    throw new OverlayError('分類データのヘッダーが読めません');
  }
  const points = header?.points;
  if (!Number.isSafeInteger(points) || points < 0 || 12 + headerLength + points !== length) {
    throw new OverlayError('分類データの点数がファイルの長さと合いません');
  }
  const body = 12 + headerLength;
  return {
    points,
    classes: header.classes && typeof header.classes === 'object' ? header.classes : null,
    // The classes of the points [start, start + count) in file point order.
    read: async (start, count) => new Uint8Array(await readRange(body + start, body + start + count)),
  };
}

// The overlay at `source` (range_reader.js: a bundle's member, or a plain file, whose
// length its own header then gives). It keeps its source: a save that moves the member
// moves the source (project_save.js), and every later read follows.
export async function overlayAt(source, transport = call) {
  const read = (begin, end) => readRange(source, begin, end, transport);
  const length = source.length ?? await lengthFromHeader(read);
  return { ...await openOverlay(read, length), source };
}

async function lengthFromHeader(read) {
  const headerLength = new DataView(await read(0, 12)).getUint32(8, true);
  if (headerLength > MAX_HEADER) throw new OverlayError('分類データのヘッダー長が不正です');
  try {
    return 12 + headerLength + Number(JSON.parse(new TextDecoder().decode(await read(12, 12 + headerLength))).points);
  } catch {
    throw new OverlayError('分類データのヘッダーが読めません');
  }
}

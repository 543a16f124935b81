// The COPC file's LAS header and its "copc" info record, read from the first bytes of
// the file. Every figure later used as an offset, a size or a divisor is checked here.

export const HEADER_READ_BYTES = 375 + 54 + 160;
// Point formats a COPC file may hold, with the least record length of each.
export const MIN_RECORD_LENGTH = { 6: 30, 7: 36, 8: 38 };

export class CopcError extends Error {}

function f64(view, at) { return view.getFloat64(at, true); }

// bytes: at least HEADER_READ_BYTES from the start of the file; fileLength: the whole
// COPC's length when known (else null).
export function parseCopcHeader(bytes, fileLength = null) {
  if (bytes.byteLength < HEADER_READ_BYTES) throw new CopcError('点群データのヘッダーが短すぎます');
  const view = new DataView(bytes);
  const text = (at, n) => String.fromCharCode(...new Uint8Array(bytes, at, n)).replace(/\0+$/, '');
  if (text(0, 4) !== 'LASF') throw new CopcError('点群データが LAS/COPC ではありません（LASF がありません）');
  const headerSize = view.getUint16(94, true);
  const pointDataOffset = view.getUint32(96, true);
  const pdrf = view.getUint8(104) & 0x3f;
  const pointLength = view.getUint16(105, true);
  if (!(pdrf in MIN_RECORD_LENGTH)) throw new CopcError(`COPC で使えない点レコード形式です: ${pdrf}`);
  if (pointLength < MIN_RECORD_LENGTH[pdrf]) throw new CopcError(`点レコード長が形式 ${pdrf} に足りません`);
  if (headerSize < 375) throw new CopcError('LAS ヘッダーの長さが COPC には短すぎます');
  if (text(headerSize + 2, 16) !== 'copc' || view.getUint16(headerSize + 18, true) !== 1) {
    throw new CopcError('COPC 情報レコードがありません（COPC ではない LAZ の可能性があります）');
  }
  const info = headerSize + 54;
  const scale = [f64(view, 131), f64(view, 139), f64(view, 147)];
  const offset = [f64(view, 155), f64(view, 163), f64(view, 171)];
  const min = [f64(view, 187), f64(view, 203), f64(view, 219)];
  const max = [f64(view, 179), f64(view, 195), f64(view, 211)];
  const pointCount = Number(view.getBigUint64(247, true));
  const header = {
    pdrf,
    pointLength,
    pointDataOffset,
    pointCount,
    scale,
    offset,
    min,
    max,
    center: [f64(view, info), f64(view, info + 8), f64(view, info + 16)],
    halfSize: f64(view, info + 24),
    spacing: f64(view, info + 32),
    rootHierarchy: { offset: Number(view.getBigUint64(info + 40, true)), size: Number(view.getBigUint64(info + 48, true)) },
  };
  for (const v of [...scale, ...offset, ...min, ...max, ...header.center, header.halfSize]) {
    if (!Number.isFinite(v)) throw new CopcError('ヘッダーの座標値が数値ではありません');
  }
  if (scale.some((s) => s <= 0)) throw new CopcError('ヘッダーの縮尺が 0 以下です');
  if (!(header.halfSize > 0)) throw new CopcError('COPC の立方体の大きさが 0 以下です');
  checkRange(header.rootHierarchy, fileLength, PAGE_OUT_OF_PLACE);
  return header;
}

export const PAGE_OUT_OF_PLACE = '階層ページの位置か大きさが正しくありません';

// A range {offset, size} that lies inside the file; else `refusal` says what is wrong.
export function checkRange({ offset, size }, fileLength, refusal) {
  const inside = Number.isSafeInteger(offset) && Number.isSafeInteger(size) && size > 0
    && (fileLength === null || offset + size <= fileLength);
  if (!inside) throw new CopcError(refusal);
}

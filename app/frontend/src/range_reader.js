// Reads byte ranges of the project's COPC data through the program's `read_range`
// command. A source is where the COPC lies: a member of a bundle (`offset` and
// `length` inside the bundle file) or a whole file (`offset` 0, length unknown until
// the header is read). Every reply is checked for its exact length: a short reply
// means the file was cut or changed under us, never "fewer points".
import { call } from './bridge.js';

export class ReadError extends Error {}

// {kind: "range", path, offset, length} or {kind: "file", path} from open_project.
export function sourceFromReply(source) {
  if (!source || typeof source.path !== 'string' || !source.path) {
    throw new ReadError('点群データの場所がプロジェクトにありません');
  }
  if (source.kind === 'range') {
    if (!Number.isSafeInteger(source.offset) || !Number.isSafeInteger(source.length) || source.length <= 0) {
      throw new ReadError('点群データの位置が不正です');
    }
    return { path: source.path, offset: source.offset, length: source.length };
  }
  if (source.kind === 'file') return { path: source.path, offset: 0, length: null };
  throw new ReadError(`未知の点群データの種類: ${String(source.kind)}`);
}

// Bytes [begin, end) of the source as an ArrayBuffer of exactly end - begin bytes.
export async function readRange(source, begin, end, transport = call) {
  if (!Number.isSafeInteger(begin) || !Number.isSafeInteger(end) || begin < 0 || end < begin) {
    throw new ReadError(`不正な読み込み範囲: ${begin}〜${end}`);
  }
  if (source.length !== null && end > source.length) {
    throw new ReadError(`読み込み範囲 ${begin}〜${end} が点群データ（${source.length} バイト）を越えています`);
  }
  const bytes = await transport('read_range', { path: source.path, begin: source.offset + begin, end: source.offset + end });
  if (!(bytes instanceof ArrayBuffer)) throw new ReadError('読み込みの応答がバイト列ではありません');
  if (bytes.byteLength !== end - begin) {
    throw new ReadError(`点群データが途中で切れています（${end - begin} バイト中 ${bytes.byteLength} バイト）`);
  }
  return bytes;
}

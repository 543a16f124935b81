// Minimal COPC description parser for the independent readers: header fields,
// the COPC info VLR and every hierarchy page (child pages included). Written
// from the LAS 1.4 and COPC 1.0 layouts, sharing no code with heskin.
import { openSync, readSync, closeSync, fstatSync } from 'node:fs';

const HIER_ENTRY = 32;

export function openFile(path) {
  const fd = openSync(path, 'r');
  const size = fstatSync(fd).size;
  function read(offset, length) {
    if (offset < 0 || length < 0 || offset + length > size) {
      throw new Error(`range ${offset}+${length} outside file of ${size} bytes`);
    }
    const buf = Buffer.alloc(length);
    let done = 0;
    while (done < length) {
      const n = readSync(fd, buf, done, length - done, offset + done);
      if (n === 0) throw new Error(`short read at ${offset + done}`);
      done += n;
    }
    return buf;
  }
  return { read, size, close: () => closeSync(fd) };
}

export function readHeader(read) {
  const h = read(0, 375);
  if (h.toString('latin1', 0, 4) !== 'LASF') throw new Error('not a LAS file');
  return {
    headerSize: h.readUInt16LE(94),
    offsetToPoint: h.readUInt32LE(96),
    vlrCount: h.readUInt32LE(100),
    pdrf: h.readUInt8(104) & 63,
    pointLen: h.readUInt16LE(105),
    scale: [h.readDoubleLE(131), h.readDoubleLE(139), h.readDoubleLE(147)],
    offset: [h.readDoubleLE(155), h.readDoubleLE(163), h.readDoubleLE(171)],
    pointCount: Number(h.readBigUInt64LE(247)),
  };
}

function findCopcInfo(read, header) {
  let pos = header.headerSize;
  for (let i = 0; i < header.vlrCount; ++i) {
    const v = read(pos, 54);
    const userId = v.toString('latin1', 2, 18).replace(/\0+$/, '');
    const recordId = v.readUInt16LE(18);
    const length = v.readUInt16LE(20);
    if (userId === 'copc' && recordId === 1) return read(pos + 54, length);
    pos += 54 + length;
  }
  throw new Error('no COPC info VLR');
}

// Every hierarchy entry with points or without, in page order, pages depth first.
export function readHierarchy(read, header) {
  const info = findCopcInfo(read, header);
  const pages = [[Number(info.readBigUInt64LE(40)), Number(info.readBigUInt64LE(48))]];
  const nodes = [];
  while (pages.length) {
    const [pageOffset, pageSize] = pages.shift();
    if (pageSize % HIER_ENTRY !== 0) throw new Error(`bad page size ${pageSize}`);
    const page = read(pageOffset, pageSize);
    for (let e = 0; e < pageSize; e += HIER_ENTRY) {
      const key = [0, 4, 8, 12].map((o) => page.readInt32LE(e + o)).join('-');
      const offset = Number(page.readBigUInt64LE(e + 16));
      const size = page.readInt32LE(e + 24);
      const count = page.readInt32LE(e + 28);
      if (count === -1) pages.push([offset, size]);
      else nodes.push({ key, offset, size, count });
    }
  }
  return nodes;
}

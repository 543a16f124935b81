// Reading COPC data as the page does, on the sample files: header, paged and unpaged
// hierarchies, every chunk decoded by laz-perf and split into columns; and damaged
// input refused with a clear message before anything is allocated from it.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { CopcError, HEADER_READ_BYTES, parseCopcHeader } from '../src/copc_header.js';
import { loadHierarchy } from '../src/hierarchy.js';
import { decodeChunk } from '../src/chunk_decoder.js';
import { recordColumns } from '../src/point_records.js';
import { originFor } from '../src/copc_project.js';
import { ReadError, readRange, sourceFromReply } from '../src/range_reader.js';
import { sampleBytes, samplesMissing } from './sample_data.mjs';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf/lib/node/index.js');
const sample = (name) => sampleBytes(`las/${name}`);
const NEEDS_COPC = { skip: samplesMissing('las/simple.copc.laz') };
const reader = (bytes) => async (begin, end) => bytes.slice(begin, end);

async function open(bytes) {
  const header = parseCopcHeader(bytes.slice(0, HEADER_READ_BYTES), bytes.byteLength);
  const origin = originFor(header);
  const tree = await loadHierarchy(header, reader(bytes), bytes.byteLength, origin);
  return { header, origin, tree };
}

async function decodeAll(bytes) {
  const lazPerf = await createLazPerf();
  const { header, origin, tree } = await open(bytes);
  const nodes = [...tree.nodes.values()].filter((n) => n.pointCount > 0);
  let sum = [0, 0, 0];
  let count = 0;
  for (const node of nodes) {
    const records = decodeChunk(lazPerf, bytes.slice(node.offset, node.offset + node.byteSize), header.pdrf, header.pointLength, node.pointCount);
    const c = recordColumns(records, { ...header, count: node.pointCount, origin });
    for (let k = 0; k < 3; ++k) {
      // Every point lies in its node's cube (and the positions are relative to the origin).
      assert.ok(c.min[k] >= node.min[k] - 0.01 && c.max[k] <= node.max[k] + 0.01, `node ${node.key} axis ${k}`);
      for (let i = k; i < c.position.length; i += 3) sum[k] += c.position[i] + origin[k];
    }
    count += c.count;
  }
  return { header, tree, count, sum };
}

describe('sample COPC files', { skip: samplesMissing('las/simple.copc.laz', 'las/simple_with_page.copc.laz') }, () => {
  for (const name of ['simple.copc.laz', 'simple_with_page.copc.laz']) {
    test(`${name}: every node decodes, counts add up, file order has no gaps`, async () => {
      const bytes = sample(name);
      const { header, tree, count } = await decodeAll(bytes);
      assert.equal(count, header.pointCount);
      assert.equal(tree.totalPoints, header.pointCount);
      const byOffset = [...tree.nodes.values()].filter((n) => n.pointCount > 0).sort((a, b) => a.offset - b.offset);
      let next = 0;
      for (const n of byOffset) {
        assert.equal(n.start, next);
        next += n.pointCount;
      }
    });
  }

  test('the paged hierarchy gives the same points as the single page', async () => {
    const one = await decodeAll(sample('simple.copc.laz'));
    const paged = await decodeAll(sample('simple_with_page.copc.laz'));
    assert.equal(paged.count, one.count);
    for (let k = 0; k < 3; ++k) assert.ok(Math.abs(paged.sum[k] - one.sum[k]) < 1e-3 * one.count);
  });
});

// Damage made to a copy of simple.copc.laz: [name, edit(bytes, view), message part].
const DAMAGE = [
  ['not LAS', (b, v) => v.setUint8(0, 0x4d), 'LASF'],
  ['point format 3', (b, v) => v.setUint8(104, 3), '点レコード形式'],
  ['record too short', (b, v) => v.setUint16(105, 20, true), '点レコード長'],
  ['no copc record', (b, v) => v.setUint8(377, 0x78), 'COPC 情報レコード'],
  ['zero scale', (b, v) => v.setFloat64(131, 0, true), '縮尺'],
  ['root page past the end', (b, v) => v.setBigUint64(375 + 54 + 40, 10n ** 9n, true), '階層ページの位置か大きさが正しくありません'],
  ['root page not whole entries', (b, v) => v.setBigUint64(375 + 54 + 48, v.getBigUint64(375 + 54 + 48, true) - 3n, true),
    '階層ページの位置か大きさが正しくありません'],
];

describe('damaged COPC', NEEDS_COPC, () => {
  for (const [name, edit, message] of DAMAGE) {
    test(name, async () => {
      const bytes = sample('simple.copc.laz');
      edit(bytes, new DataView(bytes));
      await assert.rejects(open(bytes), (e) => e instanceof CopcError && e.message.includes(message));
    });
  }

  test('a node whose count is a lie is refused before anything is sized by it', async () => {
    const bytes = sample('simple.copc.laz');
    const header = parseCopcHeader(bytes.slice(0, HEADER_READ_BYTES), bytes.byteLength);
    new DataView(bytes).setInt32(header.rootHierarchy.offset + 28, 2 ** 31 - 1, true);
    await assert.rejects(open(bytes), { message: '階層に、一度に読み込める数より多くの点を持つ節があります' });
  });

  // The root page's first entry changed: [name, change(view, at: the entry), what the page says].
  for (const [name, change, message] of [
    ['a key outside the cube', (v, at) => v.setInt32(at + 4, 1, true), '階層に、立方体の外を指す節があります'],
    ['a negative count', (v, at) => v.setInt32(at + 28, -2, true), '階層に、点数が正しくない節があります'],
    ['data past the end', (v, at) => v.setBigUint64(at + 16, 10n ** 9n, true), '階層に、ファイルの点データの外を指す節があります'],
  ]) {
    test(`a hierarchy entry with ${name} is told in the tools' words`, async () => {
      const bytes = sample('simple.copc.laz');
      const header = parseCopcHeader(bytes.slice(0, HEADER_READ_BYTES), bytes.byteLength);
      change(new DataView(bytes), header.rootHierarchy.offset);
      await assert.rejects(open(bytes), { message });
    });
  }

  test('a page that points back at itself ends with a message, not a hang', async () => {
    const bytes = sample('simple.copc.laz');
    const header = parseCopcHeader(bytes.slice(0, HEADER_READ_BYTES), bytes.byteLength);
    const v = new DataView(bytes);
    const at = header.rootHierarchy.offset + 32; // the second entry becomes a page link to the root page
    v.setBigUint64(at + 16, BigInt(header.rootHierarchy.offset), true);
    v.setInt32(at + 24, header.rootHierarchy.size, true);
    v.setInt32(at + 28, -1, true);
    await assert.rejects(open(bytes), /循環|階層ページが多すぎます/);
  });

  test('a file cut short is a clear error on the first read past the cut', async () => {
    const bytes = sample('simple.copc.laz').slice(0, 1000);
    await assert.rejects(open(bytes), CopcError);
  });
});

// Lies told by the chunk that holds byte 5,426 of simple.copc.laz (17 points of format 7):
// [name, change(view of the chunk, at: byte 5,426 in it), count the node is listed with
// (null: its own), bytes it is listed with (null: all), what the page says of the node: the
// tools' words for the same fault, never a byte count or a point count].
const RECORD = 36;
const LAYER = (i) => RECORD + 4 + 4 * i;
const DAMAGED = '節の圧縮データが壊れています';
const LIES = [
  ['the high byte of the Z layer size XOR 0x5A', (v, at) => v.setUint8(at, v.getUint8(at) ^ 0x5a), null, null, DAMAGED],
  ['the last layer one byte too long', (v) => v.setUint32(LAYER(9), v.getUint32(LAYER(9), true) + 1, true), null, null, DAMAGED],
  ['a layer of 4 GiB', (v) => v.setUint32(LAYER(0), 2 ** 32 - 1, true), null, null, DAMAGED],
  ['listed one byte short', () => {}, null, (n) => n - 1, DAMAGED],
  ['listed too short for its layer sizes', () => {}, null, () => LAYER(9), DAMAGED],
  ['its own count changed', (v) => v.setUint32(RECORD, 7, true), null, null, '節のデータの点数が階層と合いません'],
  ['listed with another count', () => {}, 18, null, '節のデータの点数が階層と合いません'],
  ['both counts 4,000,000', (v) => v.setUint32(RECORD, 4_000_000, true), 4_000_000, null,
    '階層に、データの大きさに収まらない点数の節があります'],
];

describe('lying chunks', NEEDS_COPC, () => {
  for (const [name, edit, listedCount, listedBytes, message] of LIES) {
    test(`${name}: refused before laz-perf sizes anything by it`, async () => {
      const lazPerf = await createLazPerf();
      const bytes = sample('simple.copc.laz');
      const { header, tree } = await open(bytes);
      const node = [...tree.nodes.values()].find((n) => n.pointCount > 0 && n.offset <= 5426 && 5426 < n.offset + n.byteSize);
      const whole = bytes.slice(node.offset, node.offset + node.byteSize);
      edit(new DataView(whole), 5426 - node.offset);
      const chunk = listedBytes ? whole.slice(0, listedBytes(whole.byteLength)) : whole;
      const heap = lazPerf.HEAPU8.length;
      assert.throws(() => decodeChunk(lazPerf, chunk, header.pdrf, header.pointLength, listedCount ?? node.pointCount),
        (e) => e instanceof CopcError && e.message === message);
      assert.equal(lazPerf.HEAPU8.length, heap);
    });
  }
});

describe('range reading', () => {
  const source = sourceFromReply({ kind: 'range', path: '/p.pcproj', offset: 100, length: 50 });
  test('asks for the member range at its offset in the bundle', async () => {
    const asked = [];
    await readRange(source, 10, 20, async (name, args) => { asked.push([name, args]); return new ArrayBuffer(10); });
    assert.deepEqual(asked, [['read_range', { path: '/p.pcproj', begin: 110, end: 120 }]]);
  });
  const BAD = [
    ['a short reply', async () => new ArrayBuffer(3), /途中で切れています/],
    ['a JSON reply', async () => ({ ok: true }), /バイト列ではありません/],
    ['a failed command', async () => { throw 'read failed: unexpected end of file'; }, /read failed/],
  ];
  for (const [name, transport, pattern] of BAD) {
    test(`${name} is an error`, async () => {
      await assert.rejects(readRange(source, 0, 10, transport), (e) => pattern.test(String(e?.message ?? e)));
    });
  }
  test('a range past the member is refused without a call', async () => {
    await assert.rejects(readRange(source, 40, 60, () => assert.fail('called')), ReadError);
  });
  test('an unknown source kind is refused', () => {
    assert.throws(() => sourceFromReply({ kind: 'zip', path: 'x' }), ReadError);
    assert.throws(() => sourceFromReply({ kind: 'file', path: '' }), ReadError);
  });
});

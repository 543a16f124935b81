// The cases of modules/heskin/tests/laz_record_vectors.json as the page judges them: every chunk
// of a format the page reads gets the fault the tools' check gives it, a COPC file's LAZ record
// that the import lets through lays the chunks out as the page does, and laz-perf decodes every
// chunk the check passes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import { MIN_RECORD_LENGTH } from '../src/copc_header.js';
import { decodeChunk } from '../src/chunk_decoder.js';
import { chunkFault, chunkLayers } from '../src/laz_chunk.js';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf/lib/node/index.js');
const vectorsUrl = new URL('../../../modules/heskin/tests/laz_record_vectors.json', import.meta.url);
const { records, chunks } = JSON.parse(readFileSync(vectorsUrl, 'utf-8'));
const bytes = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
// The page opens COPC files alone: formats 6 to 8.
const paged = chunks.filter((c) => c.format in MIN_RECORD_LENGTH);

describe('chunks of the shared vectors', () => {
  test('most cases are of a format the page reads', () => {
    assert.ok(paged.length >= chunks.length - 3);
  });
  for (const c of paged) {
    test(`${c.name}: ${c.fault ?? 'sound'}`, () => {
      assert.equal(chunkFault(bytes(c.chunk), c.format, c.point_length, c.count)?.kind ?? null, c.fault);
    });
  }
  for (const c of paged.filter((c) => c.fault === null)) {
    test(`${c.name}: laz-perf decodes it`, async () => {
      const lazPerf = await createLazPerf();
      const records = decodeChunk(lazPerf, bytes(c.chunk).buffer, c.format, c.point_length, c.count);
      assert.equal(records.length, c.count * c.point_length);
    });
  }
});

describe('LAZ records of the shared vectors', () => {
  for (const r of records.filter((r) => r.copc === 'fits')) {
    test(`${r.name}: the page lays the chunks out as the tools do`, () => {
      assert.equal(chunkLayers(r.format, r.point_length), r.shape.layers);
      assert.equal(r.shape.layered && r.shape.raw_length, r.point_length);
    });
  }
});

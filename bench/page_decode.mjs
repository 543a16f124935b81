// laz-perf's own decode in node of the chunks the page bench decoded: the reference
// for the page's decode rate per worker. Usage: node page_decode.mjs CHUNKS.json
// (the `chunks` object of the page bench's report); prints {points, ms}.
import { openSync, readSync } from 'node:fs';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { decodeChunk } from '../app/frontend/src/chunk_decoder.js';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf/lib/node/index.js');
const chunks = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const lazPerf = await createLazPerf();
const fd = openSync(chunks.path, 'r');
const bytes = chunks.nodes.map((n) => {
  const b = new Uint8Array(n.size);
  readSync(fd, b, 0, n.size, chunks.base + n.offset);
  return b.buffer;
});
decodeChunk(lazPerf, bytes[0], chunks.pdrf, chunks.pointLength, chunks.nodes[0].count);
const start = performance.now();
let points = 0;
chunks.nodes.forEach((n, i) => {
  decodeChunk(lazPerf, bytes[i], chunks.pdrf, chunks.pointLength, n.count);
  points += n.count;
});
process.stdout.write(JSON.stringify({ points, ms: performance.now() - start }) + '\n');

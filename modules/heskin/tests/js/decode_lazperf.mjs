// Decodes every chunk of a COPC file with laz-perf's ChunkDecoder, each from
// its own hierarchy offset and size, and prints one JSON document:
// {pdrf, pointLen, pointCount, nodes: [{key, count, offset, size, sha256,
//  sum, min, max}], empty: [key]} with sum/min/max of the raw X, Y, Z integers
// per node; keys are "d-x-y-z".
// Usage: node decode_lazperf.mjs FILE.copc.laz
import { createHash } from 'node:crypto';
import { createLazPerf } from 'laz-perf';
import { openFile, readHeader, readHierarchy } from './copc_layout.mjs';

function decodeChunk(lazPerf, chunk, header, count) {
  const { pdrf, pointLen } = header;
  const chunkPtr = lazPerf._malloc(chunk.length);
  const outPtr = lazPerf._malloc(Math.max(1, count * pointLen));
  const decoder = new lazPerf.ChunkDecoder();
  try {
    lazPerf.HEAPU8.set(chunk, chunkPtr);
    decoder.open(pdrf, pointLen, chunkPtr);
    for (let i = 0; i < count; ++i) decoder.getPoint(outPtr + i * pointLen);
    // HEAPU8 is re-read: the heap may have grown (and been replaced) meanwhile.
    return Buffer.from(lazPerf.HEAPU8.slice(outPtr, outPtr + count * pointLen));
  } finally {
    lazPerf._free(chunkPtr);
    lazPerf._free(outPtr);
    decoder.delete();
  }
}

function summarise(records, pointLen, count) {
  const sum = [0, 0, 0];
  const min = [Infinity, Infinity, Infinity];
  const max = [-Infinity, -Infinity, -Infinity];
  for (let i = 0; i < count; ++i) {
    for (let a = 0; a < 3; ++a) {
      const v = records.readInt32LE(i * pointLen + 4 * a);
      sum[a] += v;
      if (v < min[a]) min[a] = v;
      if (v > max[a]) max[a] = v;
    }
  }
  return { sum, min, max };
}

async function main(path) {
  const lazPerf = await createLazPerf();
  const file = openFile(path);
  try {
    const header = readHeader(file.read);
    const nodes = [];
    const empty = [];
    for (const entry of readHierarchy(file.read, header)) {
      if (entry.count === 0) {
        empty.push(entry.key);
        continue;
      }
      const chunk = file.read(entry.offset, entry.size);
      const records = decodeChunk(lazPerf, chunk, header, entry.count);
      nodes.push({
        ...entry,
        sha256: createHash('sha256').update(records).digest('hex'),
        ...summarise(records, header.pointLen, entry.count),
      });
    }
    const { pdrf, pointLen, pointCount } = header;
    process.stdout.write(JSON.stringify({ pdrf, pointLen, pointCount, nodes, empty }) + '\n');
  } finally {
    file.close();
  }
}

if (process.argv.length !== 3) {
  process.stderr.write('usage: node decode_lazperf.mjs FILE.copc.laz\n');
  process.exit(2);
}
await main(process.argv[2]);

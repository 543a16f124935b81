// Decodes a whole LAS/LAZ file with laz-perf's LASZip reader and prints one JSON
// document: {count, pointFormat, pointLength, sha256} where sha256 is the digest of
// every point record in file order (the bytes laspy holds for the same file).
// Usage: node read_laz_lazperf.mjs FILE.laz
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createLazPerf } from 'laz-perf';

async function main(path) {
  const lazPerf = await createLazPerf();
  const file = readFileSync(path);
  const filePtr = lazPerf._malloc(file.length);
  const reader = new lazPerf.LASZip();
  let pointPtr = 0;
  try {
    lazPerf.HEAPU8.set(file, filePtr);
    reader.open(filePtr, file.length);
    const count = reader.getCount();
    const pointLength = reader.getPointLength();
    const pointFormat = reader.getPointFormat();
    pointPtr = lazPerf._malloc(pointLength);
    const hash = createHash('sha256');
    for (let i = 0; i < count; ++i) {
      reader.getPoint(pointPtr);
      // HEAPU8 is re-read: the heap may have grown (and been replaced) meanwhile.
      hash.update(lazPerf.HEAPU8.subarray(pointPtr, pointPtr + pointLength));
    }
    process.stdout.write(JSON.stringify({ count, pointFormat, pointLength, sha256: hash.digest('hex') }) + '\n');
  } finally {
    if (pointPtr) lazPerf._free(pointPtr);
    lazPerf._free(filePtr);
    reader.delete();
  }
}

if (process.argv.length !== 3) {
  process.stderr.write('usage: node read_laz_lazperf.mjs FILE.laz\n');
  process.exit(2);
}
await main(process.argv[2]);

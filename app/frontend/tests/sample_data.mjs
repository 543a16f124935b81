// Where the shared sample files are, for the cases that read them: real LAS, LAZ and COPC
// files written by other software, not part of this repository. They lie in ../shared/data
// beside it, or in the folder that LUMIVEX_SAMPLE_DATA names; a case whose files are not
// there is skipped, saying which are missing and where they come from (as the Python
// tests' tools/sample_data.py says it). Names are relative to that folder:
// 'las/simple.copc.laz'.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const VARIABLE = 'LUMIVEX_SAMPLE_DATA';
const FOLDER = process.env[VARIABLE] || fileURLToPath(new URL('../../../../shared/data', import.meta.url));

export const samplePath = (name) => join(FOLDER, name);

// node:test's `skip` option for a case that needs `names`: false when all are there, else
// the line saying which are missing and where they come from.
export function samplesMissing(...names) {
  const gone = names.filter((name) => !(existsSync(samplePath(name)) && statSync(samplePath(name)).isFile()));
  return gone.length === 0 ? false
    : `sample files missing in ${FOLDER}: ${gone.join(', ')} (the shared samples, test data of the laspy and `
      + `pye57 projects: put them in ../shared/data beside the repository, or name their folder in ${VARIABLE})`;
}

// A sample file's bytes, in an ArrayBuffer of their own.
export function sampleBytes(name) {
  const b = readFileSync(samplePath(name));
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
}

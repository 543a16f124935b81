// Reads an E57 file with the web-e57 package (libE57 compiled to WebAssembly) and
// prints its points as JSON: [[{x, y, z, ...}, ...], ...] one list per scan, poses applied.
// Needs node --experimental-wasm-modules (the package imports its .wasm as a module).
// Usage: node --experimental-wasm-modules read_e57_web.mjs FILE.e57
import { readFileSync } from 'node:fs';
import { convertE57 } from 'web-e57';

if (process.argv.length !== 3) {
  process.stderr.write('usage: node --experimental-wasm-modules read_e57_web.mjs FILE.e57\n');
  process.exit(2);
}
process.stdout.write(convertE57(new Uint8Array(readFileSync(process.argv[2])), 'JSON'));

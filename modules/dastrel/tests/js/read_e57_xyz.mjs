// Reads an E57 file with the web-e57 package (libE57 compiled to WebAssembly) and prints its
// "XYZ" conversion: one line per point, "x y z" and, when the scan has colours, "r g b" as the
// package scales them to 8 bits from the scan's colour limits.
// Usage: node --experimental-wasm-modules read_e57_xyz.mjs FILE.e57
import { readFileSync } from 'node:fs';
import { convertE57 } from 'web-e57';

if (process.argv.length !== 3) {
  process.stderr.write('usage: node --experimental-wasm-modules read_e57_xyz.mjs FILE.e57\n');
  process.exit(2);
}
process.stdout.write(convertE57(new Uint8Array(readFileSync(process.argv[2])), 'XYZ'));

// Builds the page into OUTDIR: index.html as written, bundle.js (the page's module
// script) and worker.js (the decoder worker) bundled by esbuild, and laz-perf's WASM.
// Usage: node build.mjs OUTDIR
import { copyFile, mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const esbuild = require('esbuild');

const outdir = process.argv[2];
if (!outdir) {
  process.stderr.write('usage: node build.mjs OUTDIR\n');
  process.exit(2);
}
await mkdir(outdir, { recursive: true });

const common = { bundle: true, minify: true, target: 'es2022', legalComments: 'none', logLevel: 'warning' };
await Promise.all([
  esbuild.build({ ...common, entryPoints: [join(here, 'src/main.js')], outfile: join(outdir, 'bundle.js'), format: 'esm' }),
  // A classic worker: laz-perf's loader expects importScripts-style worker globals.
  esbuild.build({ ...common, entryPoints: [join(here, 'src/worker.js')], outfile: join(outdir, 'worker.js'), format: 'iife' }),
  copyFile(join(here, 'index.html'), join(outdir, 'index.html')),
  copyFile(require.resolve('laz-perf/lib/worker/laz-perf.wasm'), join(outdir, 'laz-perf.wasm')),
]);

// Reads a COPC file with the `copc` package (its own header, VLR and
// hierarchy parsing, laz-perf decoding and dimension getters) and prints one
// JSON document: {header, info, nodes: [{key, count, sum, min, max,
// intensitySum, gpsTime, classes, returns, colourSum}], empty: [key]}.
// X, Y, Z are the package's scaled values; classes and returns are
// {value: count} histograms; keys are "d-x-y-z".
// Usage: node read_copc.mjs FILE.copc.laz
import { open } from 'node:fs/promises';
import { Copc } from 'copc';

const COLOURS = ['Red', 'Green', 'Blue', 'Infrared'];

function fileGetter(handle) {
  return async function get(begin, end) {
    const buf = Buffer.alloc(end - begin);
    const { bytesRead } = await handle.read(buf, 0, end - begin, begin);
    return buf.subarray(0, bytesRead);
  };
}

async function allNodes(get, page) {
  const { nodes, pages } = await Copc.loadHierarchyPage(get, page);
  const found = Object.entries(nodes);
  for (const child of Object.values(pages)) found.push(...(await allNodes(get, child)));
  return found;
}

function histogram(values) {
  const h = {};
  for (const v of values) h[v] = (h[v] ?? 0) + 1;
  return h;
}

const sumOf = (c) => c.reduce((a, b) => a + b, 0);
const minOf = (c) => c.reduce((a, b) => Math.min(a, b), Infinity);
const maxOf = (c) => c.reduce((a, b) => Math.max(a, b), -Infinity);

function summarise(view) {
  const n = view.pointCount;
  const column = (name) => {
    const get = view.getter(name);
    return Array.from({ length: n }, (_, i) => get(i));
  };
  const xyz = ['X', 'Y', 'Z'].map(column);
  const gps = column('GpsTime');
  const colours = COLOURS.filter((c) => c in view.dimensions);
  return {
    sum: xyz.map(sumOf),
    min: xyz.map(minOf),
    max: xyz.map(maxOf),
    intensitySum: sumOf(column('Intensity')),
    gpsTime: [minOf(gps), maxOf(gps)],
    classes: histogram(column('Classification')),
    returns: histogram(column('ReturnNumber')),
    colourSum: Object.fromEntries(colours.map((c) => [c, sumOf(column(c))])),
  };
}

async function main(path) {
  const handle = await open(path, 'r');
  try {
    const get = fileGetter(handle);
    const copc = await Copc.create(get);
    const nodes = [];
    const empty = [];
    for (const [key, node] of await allNodes(get, copc.info.rootHierarchyPage)) {
      if (node.pointCount === 0) {
        empty.push(key);
        continue;
      }
      const view = await Copc.loadPointDataView(get, copc, node);
      if (view.pointCount !== node.pointCount) {
        throw new Error(`node ${key}: ${view.pointCount} points decoded, ${node.pointCount} listed`);
      }
      nodes.push({ key, count: node.pointCount, ...summarise(view) });
    }
    const { pointCount, pointDataRecordFormat, pointDataRecordLength, min, max } = copc.header;
    const header = { pointCount, pointDataRecordFormat, pointDataRecordLength, min, max };
    process.stdout.write(JSON.stringify({ header, info: copc.info, nodes, empty }) + '\n');
  } finally {
    await handle.close();
  }
}

if (process.argv.length !== 3) {
  process.stderr.write('usage: node read_copc.mjs FILE.copc.laz\n');
  process.exit(2);
}
await main(process.argv[2]);

// The page's side of bench/page_bench.py, injected into the real window by the test
// hook. Opens the project as a user would, then reports: time from the click to the
// first drawn frame and to the full point budget, frame time at the budget beside an
// empty scene, and one worker's decode rate over the drawn nodes' chunks. The driver
// prepends `const BENCH = {project}`.
import { call } from '../app/frontend/src/bridge.js';
import { DECODE, WorkerClient } from '../app/frontend/src/worker_protocol.js';
import { hook } from '../app/tests/shell/page_driver.js';
import { figures, openTimed } from './page_open.js';

// One worker decoding the chunks one after another: points per second of one worker.
async function decodeRate(chunks) {
  const client = new WorkerClient(new Worker('/worker.js'));
  const bytes = [];
  for (const n of chunks.nodes) bytes.push(await call('read_range', { path: chunks.path, begin: chunks.base + n.offset, end: chunks.base + n.offset + n.size }));
  // Warm the WASM module first.
  await client.request(DECODE, { chunk: bytes[0].slice(0), pdrf: chunks.pdrf, pointLen: chunks.pointLength, count: chunks.nodes[0].count });
  const start = performance.now();
  let points = 0;
  for (let i = 0; i < bytes.length; ++i) {
    await client.request(DECODE, { chunk: bytes[i], pdrf: chunks.pdrf, pointLen: chunks.pointLength, count: chunks.nodes[i].count }, [bytes[i]]);
    points += chunks.nodes[i].count;
  }
  const ms = performance.now() - start;
  client.terminate();
  return { points, ms };
}

async function run() {
  const out = await openTimed(BENCH.project);
  out.selection = figures().selection;
  const f = figures();
  Object.assign(out, { visiblePoints: f.visiblePoints, totalPoints: f.totalPoints, budget: f.budget });
  await hook({ type: 'snapshot', name: 'bench' });
  out.frameMs = f.frameTime(10);
  out.emptyFrameMs = f.frameTime(10, true);
  const chunks = f.chunks();
  chunks.nodes = chunks.nodes.slice(0, 60);
  out.decode = await decodeRate(chunks);
  out.chunks = chunks;
  await hook({ type: 'report', result: out });
}

run();

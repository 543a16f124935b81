// Runs in the real window (injected by the test hook, see shell_bench.py): the page's
// first paint and read_range throughput over the bridge. The driver prepends
// `const LUMIVEX_BENCH = {path, fileSize, sizes, inFlight, bytesPerCase}`.
import { call } from '../app/frontend/src/bridge.js';

const post = (message) => window.webkit.messageHandlers.lumivexTest.postMessage(message);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function firstPaint() {
  if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r, { once: true }));
  for (let i = 0; i < 2000 && !document.getElementById('appver').textContent; ++i) await sleep(1);
  const versionShown = Date.now();
  const paints = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, performance.timeOrigin + e.startTime]));
  return { timeOrigin: performance.timeOrigin, paints, versionShown };
}

async function throughput({ path, fileSize, sizes, inFlight, bytesPerCase }) {
  const rows = [];
  for (const size of sizes) {
    for (const lanes of inFlight) {
      const calls = Math.max(lanes, Math.round(bytesPerCase / size));
      let next = 0;
      let received = 0;
      const started = performance.now();
      const lane = async () => {
        while (next < calls) {
          const begin = ((next++ * size) % (fileSize - size));
          const bytes = await call('read_range', { path, begin, end: begin + size });
          if (bytes.byteLength !== size) throw new Error(`short range ${bytes.byteLength}`);
          received += bytes.byteLength;
        }
      };
      await Promise.all(Array.from({ length: lanes }, lane));
      const seconds = (performance.now() - started) / 1000;
      rows.push({ size, lanes, calls, mibPerS: received / 2 ** 20 / seconds });
    }
  }
  return rows;
}

(async () => {
  const result = {};
  try {
    result.paint = await firstPaint();
    result.rows = await throughput(LUMIVEX_BENCH);
  } catch (error) {
    result.error = String(error?.stack ?? error);
  }
  await post({ type: 'report', result });
})();

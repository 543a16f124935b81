// The page's side of bench/page_memory_bench.py, injected into the real window by the test
// hook; the driver prepends `const BENCH = {large, small, rounds, release}`. Opens the small
// project, then switches to the large one and back `rounds` times, as a user would, and
// once each opening is fully loaded, holds still while the driver reads the page's memory:
// the page says so on its console (the program's log), the K-th time, and holds until the
// driver's file `release.path` counts past K, however long the reading takes.
import { call } from '../app/frontend/src/bridge.js';
import { $, answerLettingGo, click, hook, sleep, until, view, visible } from '../app/tests/shell/page_driver.js';

// The page says the project at `path` is fully loaded: every node of the point budget drawn.
const fullyLoaded = (path, ms) => until(() => {
  const v = view();
  return v.path === path && Boolean(v.timings.fullBudget) && !v.loading && !visible('busy');
}, ms);

const released = async () => Number(new TextDecoder().decode(
  await call('read_range', { path: BENCH.release.path, begin: 0, end: BENCH.release.bytes })));

let stills = 0;
async function holdStill() {
  const k = stills++;
  console.log(`page-memory: still ${k}`);
  while (await released() <= k) await sleep(50);
  return k;
}

async function open(path) {
  $('statusbar').textContent = '';
  await click('openprojbtn');
  const ok = await answerLettingGo({ paths: [path] }) && await fullyLoaded(path, 300000);
  return { ok, still: await holdStill(), visiblePoints: view().visiblePoints };
}

async function run() {
  await until(() => $('appver').textContent !== '', 20000);
  $('guide').hidden = true;
  const marks = { start: await open(BENCH.small), rounds: [] };
  for (let i = 0; i < BENCH.rounds; ++i) marks.rounds.push({ large: await open(BENCH.large), small: await open(BENCH.small) });
  await hook({ type: 'report', result: marks });
}

run().catch((error) => hook({ type: 'report', result: { failed: String(error?.message ?? error) } }));

// The page's side of bench/page_memory_bench.py, injected into the real window by the test
// hook; the driver prepends `const BENCH = {large, small, rounds, hold}`. Opens the small
// project, then switches to the large one and back `rounds` times, as a user would, and
// reports when each opening was fully loaded: from then on the page holds `hold` ms still,
// so that the driver reads the page's memory in that span.
import { $, answer, click, hook, sleep, until, view, visible } from '../app/tests/shell/page_driver.js';

// The page says the project at `path` is fully loaded: every node of the point budget drawn.
const fullyLoaded = (path, ms) => until(() => {
  const v = view();
  return v.path === path && Boolean(v.timings.fullBudget) && !v.loading && !visible('busy');
}, ms);

async function open(path) {
  $('statusbar').textContent = '';
  await click('openprojbtn');
  if (await until(() => visible('confirmsave'), 1000)) await click('cs-discard');
  const ok = await answer({ paths: [path] }) && await fullyLoaded(path, 300000);
  const at = Date.now();
  await sleep(BENCH.hold);
  return { ok, at, until: Date.now(), visiblePoints: view().visiblePoints };
}

async function run() {
  await until(() => $('appver').textContent !== '', 20000);
  $('guide').hidden = true;
  const marks = { start: await open(BENCH.small), rounds: [] };
  for (let i = 0; i < BENCH.rounds; ++i) marks.rounds.push({ large: await open(BENCH.large), small: await open(BENCH.small) });
  await hook({ type: 'report', result: marks });
}

run();

// Opening a project in the real window as a user would, for the window benchmarks: the
// times from the click on "続きから開く" to the page's first drawn frame and to its full
// point budget (null when not reached within `ms`).
import { $, centre, hook, sleep, until } from '../app/tests/shell/page_driver.js';

export const figures = () => globalThis.__lumivexView?.();

export async function openTimed(project, ms = 300000) {
  await until(() => $('appver').textContent !== '', 20000);
  $('guide').hidden = true;
  const { x, y } = centre('es-openproj');
  const t0 = performance.now();
  await hook({ type: 'pointer', steps: [{ kind: 'motion', x, y, held: false }, { kind: 'press', x, y }, { kind: 'release', x, y }] });
  for (let i = 0; i < 400 && !(await hook({ type: 'answer-dialog', paths: [project] })); ++i) await sleep(50);
  await until(() => figures()?.timings?.firstFrame > t0, ms);
  const { timings } = figures();
  const full = await until(() => figures()?.timings?.fullBudget > t0, ms);
  return { firstFrameMs: timings.firstFrame - t0, openedMs: timings.opened - t0, fullBudgetMs: full ? figures().timings.fullBudget - t0 : null };
}

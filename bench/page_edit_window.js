// The page's side of bench/page_edit_window.py, injected into the real window by the test
// hook; the driver prepends `const BENCH = {project, logProject?}`. Opens the project as a
// user would and reports the time from the click to the first frame and to the full point
// budget. With `logProject` it then writes into that project (a copy of the one open) an
// edit log of 200 lasso operations drawn on the view as it opened: 20 groups of 10, with
// depth bands, intensity ranges, clip boxes and locked classes, as bench/page_edit_bench.py
// makes them.
import { call } from '../app/frontend/src/bridge.js';
import { hook } from '../app/tests/shell/page_driver.js';
import { figures, openTimed } from './page_open.js';

// A seeded log over the view: lassos of 10 vertices anywhere in the open part of the view.
function editLog(camera, box, distance) {
  let s = 7;
  const rand = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  const between = (a, b) => a + rand() * (b - a);
  const centre = box.min.map((lo, k) => (lo + box.max[k]) / 2);
  const size = box.min.map((lo, k) => box.max[k] - lo || 1);
  const clip = [1 / (0.6 * size[0]), 0, 0, 0, 0, 1 / (0.6 * size[1]), 0, 0, 0, 0, 1 / (2 * size[2]), 0,
    -centre[0] / (0.6 * size[0]), -centre[1] / (0.6 * size[1]), -centre[2] / (2 * size[2]), 1];
  const groups = [];
  for (let g = 0; g < 20; ++g) {
    const ops = [];
    for (let k = 0; k < 10; ++k) {
      const cx = between(300, camera.width - 300), cy = between(150, camera.height - 150), r = between(60, 250);
      const angles = Array.from({ length: 10 }, () => between(0, 2 * Math.PI)).sort((a, b) => a - b);
      const polygon = angles.map((a) => { const rr = r * between(0.6, 1); return [cx + rr * Math.cos(a), cy + rr * Math.sin(a)]; });
      const op = { op: k % 4 === 3 ? 'sub' : 'add', ...camera, polygon };
      if (k % 3 === 0) { op.bandNear = 0.5 * distance; op.bandFar = 1.5 * distance; }
      if (k % 5 === 1) { op.intMin = 100; op.intMax = 40000; }
      if (k % 7 === 2) op.clip = clip;
      if (k % 2 === 0) op.excludeClasses = [g % 5, 7];
      ops.push(op);
    }
    groups.push({ targetClass: 1 + (g % 9), ops });
  }
  return groups;
}

async function run() {
  const out = await openTimed(BENCH.project);
  const f = figures();
  Object.assign(out, { visiblePoints: f.visiblePoints, totalPoints: f.totalPoints, budget: f.budget });
  out.edits = globalThis.__lumivexEdits?.().edits ?? 0;
  if (BENCH.logProject) {
    const camera = f.lassoCamera();
    const distance = Math.hypot(...f.camera.position.map((v, k) => v - f.camera.target[k]));
    const groups = editLog(camera, f.box, distance);
    const opened = await call('open_project', { path: BENCH.logProject });
    await call('save_project_edit', { path: BENCH.logProject, project: { ...opened.project, editLog: groups } });
    out.logOperations = groups.reduce((n, g) => n + g.ops.length, 0);
  }
  await hook({ type: 'report', result: out });
}

run();

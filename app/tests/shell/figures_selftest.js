// The figures the page shows, in the real window: the HUD's shown count leaves out
// deleted points and those the clip box hides; the class list marks counts that cover
// only the drawn points; a large project drawn in part gives way to a small one; a fresh
// import, drawn in part, shows the whole cloud's class counts, and so does the project
// opened again, until an edit. The driver prepends `const LUMIVEX_TEST = {...}` (see
// figures_check.py) and checks the report.
import {
  $, WAIT_MS, answer, answerLettingGo, budgetDrawn, centre, click, drawn, edits, frames, hook, hudCounts, pageStarted, panelsSettled,
  selectionKey, selectionSettled, showPane, sleep, statusLine, stepper, until, view, visible,
} from './page_driver.js';

const classNote = () => $('clslist').querySelector('.countscope')?.textContent ?? '';
// The class list's rows as {code: points}.
const classRows = () => Object.fromEntries([...$('clslist').querySelectorAll('.row')].map((row) => [
  parseInt(row.querySelector('span').textContent, 10), Number(row.querySelector('.val').textContent.replace(/,/g, '')),
]));
const setQuality = (value) => {
  $('sset').value = value;
  for (const kind of ['input', 'change']) $('sset').dispatchEvent(new Event(kind));
};

async function openProject(path) {
  await showPane('pane-file');
  $('statusbar').textContent = '';
  const opened = view().timings?.opened ?? null;
  await click('openprojbtn');
  return await answerLettingGo({ paths: [path] })
    && await until(() => /開きました/.test($('statusbar').textContent) && (view().timings?.opened ?? null) !== opened, WAIT_MS)
    && drawn(path, WAIT_MS);
}

// A lasso drawn, its selection counted.
async function lasso(polygon) {
  const before = selectionKey();
  const [first, ...rest] = polygon;
  await hook({ type: 'pointer', steps: [{ kind: 'motion', x: first[0], y: first[1], held: false }, { kind: 'press', x: first[0], y: first[1] }] });
  for (const [x, y] of [...rest, first]) {
    await hook({ type: 'pointer', steps: [{ kind: 'motion', x, y }] });
    await sleep(30);
  }
  await hook({ type: 'pointer', steps: [{ kind: 'release', x: first[0], y: first[1] }] });
  return selectionSettled(before);
}

// The selection deleted, the log grown by it.
async function deleteSelected() {
  const before = edits().edits;
  await click('del');
  return until(() => edits().edits !== before, WAIT_MS);
}

async function run() {
  const result = {};
  const step = stepper(result);
  await pageStarted();
  if (visible('guide')) await click('guideok');
  await sleep(2000);

  await step('counts', async () => {
    const ok = await openProject(LUMIVEX_TEST.counted);
    await panelsSettled();
    const opened = { hud: hudCounts(), note: classNote(), counts: edits().classCounts };
    // Delete the points of a square in the middle of the view.
    await showPane('pane-edit');
    await click('lasso');
    const c = centre('c');
    await lasso([[c.x - 120, c.y - 120], [c.x + 120, c.y - 120], [c.x + 120, c.y + 120], [c.x - 120, c.y + 120]]);
    await click('lasso');
    const selected = edits().selected;
    await deleteSelected();
    await panelsSettled();
    const deleted = { hud: hudCounts(), counts: edits().classCounts, selected, note: classNote() };
    // A clip box half as wide hides about half of what is left.
    $('clipon').checked = true;
    $('clipon').dispatchEvent(new Event('change'));
    let thinned = 0;
    $('bpthin').addEventListener('click', () => { thinned += 1; });
    for (let i = 0; i < 2; ++i) await click('bpthin');
    await until(() => thinned === 2, WAIT_MS);
    await panelsSettled();
    await frames();
    const clipped = { hud: hudCounts() };
    $('clipon').checked = false;
    $('clipon').dispatchEvent(new Event('change'));
    await panelsSettled();
    return { ok, opened, deleted, clipped, unclipped: { hud: hudCounts() } };
  });

  await step('switched', async () => {
    const big = await openProject(LUMIVEX_TEST.big);
    // At the lightest "表示品質" only part of it is drawn: the class list says its counts
    // cover the drawn points only.
    setQuality('20');
    await until(() => view().visiblePoints < view().totalPoints && !view().loading, WAIT_MS);
    await panelsSettled();
    const partly = { note: classNote(), view: view() };
    setQuality('320');
    const small = await openProject(LUMIVEX_TEST.small);
    return { big, small, points: view().totalPoints, partly };
  });

  await step('imported', async () => {
    // At the lightest "表示品質" only part of a fresh import is drawn, yet the conversion
    // counted every point: the class list shows the whole cloud's counts.
    setQuality('20');
    await showPane('pane-file');
    $('statusbar').textContent = '';
    await click('openbtn');
    const picked = await answerLettingGo({ paths: [LUMIVEX_TEST.bigInput] });
    const named = await answer({ path: LUMIVEX_TEST.imported });
    const ok = await until(() => /読み込みました/.test(statusLine().text), 180000) && await budgetDrawn(LUMIVEX_TEST.imported, WAIT_MS);
    await panelsSettled();
    const fresh = { note: classNote(), counts: classRows(), view: view() };
    // The project keeps them: opened again, it shows them before anything is edited.
    $('statusbar').textContent = '';
    const opened = view().timings?.opened ?? null;
    await click('openprojbtn');
    const reopened = await answerLettingGo({ paths: [LUMIVEX_TEST.imported] })
      && await until(() => /開きました/.test(statusLine().text) && (view().timings?.opened ?? null) !== opened, WAIT_MS)
      && await budgetDrawn(LUMIVEX_TEST.imported, WAIT_MS);
    await panelsSettled();
    const again = { ok: reopened, note: classNote(), counts: classRows(), view: view() };
    // An edit makes them out of date: the drawn points' counts, marked.
    await showPane('pane-edit');
    await click('lasso');
    const c = centre('c');
    await lasso([[c.x - 80, c.y - 80], [c.x + 80, c.y - 80], [c.x + 80, c.y + 80], [c.x - 80, c.y + 80]]);
    await click('lasso');
    await deleteSelected();
    await panelsSettled();
    const edited = { note: classNote(), counts: classRows(), edits: edits().edits, view: view() };
    setQuality('320');
    return { picked, named, ok, fresh, again, edited };
  });
  await hook({ type: 'report', result });
}

run();

// Drives the "編集" and "処理" tabs and the batch dialog in the real window as a user
// would, through the test hook. The driver prepends `const LUMIVEX_TEST = {...}` (see
// edit_check.py) and checks the report, the saved and exported files and the snapshots.
import {
  $, WAIT_MS, answer, answerLettingGo, budgetDrawn, centre, click, drawn, edits, frames, hook, hudCounts, lasso, pageStarted, panelsSettled,
  selectionKey, selectionSettled, showPane, sleep, statusLine, stepper, until, view, visible,
} from './page_driver.js';

// The edit log's length changed from `before` and the selection's count is final.
const logSettled = (before) => until(() => edits().edits !== before && !edits().counting, WAIT_MS);

// A lasso drawn, its selection counted.
async function select(polygon, options) {
  const before = selectionKey();
  await lasso(polygon, options);
  return selectionSettled(before);
}

// A check box clicked into the state `on`, unless it is in it.
async function tick(id, on) {
  if ($(id).checked !== on) await click(id);
  return until(() => $(id).checked === on, WAIT_MS);
}

// A control clicked that changes the edit log (classify, delete, undo), the change made.
async function logChange(target) {
  const before = edits().edits;
  await click(target);
  return logSettled(before);
}

// A lasso drawn with the left button along the polygon's vertices (closed by release),
// one move per frame as a hand would (the engine merges moves that come together).
function setValue(id, value) {
  $(id).value = String(value);
  $(id).dispatchEvent(new Event('input'));
  $(id).dispatchEvent(new Event('change'));
}

// A square of half-size r about the view's centre, in CSS pixels of the page.
function square(r, dx = 0) {
  const c = centre('c');
  const x = c.x + dx;
  return [[x - r, c.y - r], [x + r, c.y - r], [x + r, c.y + r], [x - r, c.y + r]];
}

// Every point of the project drawn with its classes (the saved view may still be loading).
const allCounted = () => until(() => {
  const counts = Object.values(edits().classCounts ?? {});
  return counts.reduce((a, b) => a + b, 0) === view().totalPoints && !view().loading;
}, WAIT_MS);

// Opens a project as a user would, letting unsaved work go when the page asks.
async function openProject(path, { whole = true } = {}) {
  await showPane('pane-file');
  $('statusbar').textContent = '';
  const opened = view().timings?.opened ?? null;
  await click('openprojbtn');
  // The same project may be open already: wait for the new opening.
  const answered = await answerLettingGo({ paths: [path] }) && await until(() => /開きました/.test($('statusbar').textContent) && (view().timings?.opened ?? null) !== opened, WAIT_MS);
  if (!whole) return answered && budgetDrawn(path, WAIT_MS);
  return answered && (await drawn(path, WAIT_MS)) && allCounted();
}

// A piece to classify has at least this many points.
const PIECE_POINTS = 200;

// The eye (show or hide) or lock toggle of a class in the class list; null while the
// list has no such class.
function classToggle(code, which) {
  const row = [...$('clslist').querySelectorAll('.row')].find((r) => r.querySelector('span').textContent.startsWith(`${code} `));
  return row?.querySelectorAll('button')[which === 'eye' ? 0 : 1] ?? null;
}

// Gives the selection class `code` and saves with Ctrl+S: the edit state after the
// classify and the status line the save leaves (waited for up to `ms`).
async function classifyAndSave(code, ms) {
  setValue('assignsel', code);
  await logChange('assign');
  await panelsSettled();
  const classified = edits();
  await hook({ type: 'key', key: 's', ctrl: true });
  await until(() => /保存しました|保存できません/.test($('statusbar').textContent), ms);
  return { classified, saved: statusLine() };
}

// The clip box's lit mode buttons and the mode of its handle.
const clipModes = () => ({
  lit: [...document.querySelectorAll('[data-clipmode].active')].map((b) => b.dataset.clipmode), handle: edits().handleMode,
});

const rect = (id) => {
  const r = $(id).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
};

async function run() {
  const result = {};
  const step = stepper(result);
  await pageStarted();
  if (visible('guide')) await click('guideok');

  await step('open', async () => {
    const ok = await openProject(LUMIVEX_TEST.bundle);
    await showPane('pane-edit');
    await frames();
    return { ok, edits: edits() };
  });

  await step('badInput', async () => {
    await click('lasso');
    const c = centre('c');
    await click({ getBoundingClientRect: () => ({ left: c.x, top: c.y, width: 0, height: 0 }) });
    // Synthesized input reaches the page a little later on a busy machine.
    await until(() => statusLine().text.includes('3 点以上'), WAIT_MS);
    const oneVertex = { status: statusLine(), edits: edits() };
    await click('selopttog');
    await click('bandon');
    setValue('bandnear', 80);
    setValue('bandfar', 20);
    await lasso(square(150));
    await until(() => statusLine().text.includes('「近」が「遠」'), WAIT_MS);
    const band = { status: statusLine(), edits: edits() };
    setValue('bandnear', 0);
    setValue('bandfar', 100);
    return { oneVertex, band };
  });

  await step('select', async () => {
    const seen = { down: 0, move: 0, up: 0 };
    for (const type of ['down', 'move', 'up']) $('c').addEventListener(`pointer${type}`, () => { seen[type] += 1; });
    await tick('clipon', true);
    // The box switched on holds every point, the extremes of the header's box included.
    await panelsSettled();
    const clipOn = hudCounts();
    const banner = { shown: visible('modebanner'), icon: $('modeicon').textContent, text: $('modetext').textContent };
    await select(square(200));
    const selected = edits();
    // The refusal of the lasso before goes once one succeeds.
    const afterLasso = statusLine();
    await frames();
    await hook({ type: 'snapshot', name: 'selected' });
    await select(square(60), { alt: true });
    const erased = edits();
    setValue('assignsel', 6);
    await logChange('assign');
    await frames();
    const classified = edits();
    await hook({ type: 'snapshot', name: 'classified' });
    return { selected, afterLasso, erased, classified, status: statusLine(), seen, banner, clipOn };
  });

  await step('deleteUndo', async () => {
    await select(square(40, 260));
    await logChange('del');
    const deleted = edits();
    // Closing asks about the unsaved edit; the keys behind the question wait for it, and
    // Esc answers "キャンセル".
    await hook({ type: 'close' });
    const asked = await until(() => visible('confirmsave'), WAIT_MS);
    await hook({ type: 'key', key: 'z', ctrl: true });
    await sleep(300);
    const behindQuestion = edits().edits;
    await hook({ type: 'key', key: 'Escape' });
    await until(() => !visible('confirmsave'), WAIT_MS);
    const question = { asked, behindQuestion, closed: !visible('confirmsave') };
    // Ctrl+Shift+Z, redo elsewhere, undoes nothing (the log has no redo).
    await hook({ type: 'key', key: 'Z', ctrl: true, shift: true });
    await sleep(300);
    const shiftZ = edits().edits;
    await hook({ type: 'key', key: 'z', ctrl: true });
    await logSettled(2);
    const undone = edits();
    await hook({ type: 'key', key: 'Escape' });
    await until(() => edits().mode === null, WAIT_MS);
    return { deleted, question, shiftZ, undone, modeAfterEsc: edits().mode, bannerAfterEsc: visible('modebanner') };
  });

  await step('space', async () => {
    // The box on and its check box focused, as after ticking it: Space held (the keyboard
    // repeats the press) hides the handle and does nothing else.
    let toggles = 0;
    const toggled = () => { toggles += 1; };
    $('clipon').addEventListener('change', toggled);
    const clicks = $('clipon').checked ? 2 : 3;
    for (let i = 0; i < clicks; ++i) await click('clipon');
    await until(() => toggles === clicks, WAIT_MS);
    $('clipon').removeEventListener('change', toggled);
    await frames();
    const before = { handle: edits().handleShown, step: $('bpstep').textContent, scroll: $('tabbody').scrollTop };
    await hook({ type: 'snapshot', name: 'space-released' });
    for (let i = 0; i < 4; ++i) {
      await hook({ type: 'key', key: 'space', phase: 'down' });
      await sleep(60);
    }
    await until(() => !edits().handleShown, WAIT_MS);
    await frames();
    const held = { handle: edits().handleShown, clipOn: $('clipon').checked };
    await hook({ type: 'snapshot', name: 'space-held' });
    await hook({ type: 'key', key: 'space', phase: 'up' });
    await until(() => edits().handleShown, WAIT_MS);
    await frames();
    const after = { handle: edits().handleShown, clipOn: $('clipon').checked, step: $('bpstep').textContent, scroll: $('tabbody').scrollTop };
    return { before, held, after, focused: document.activeElement?.id ?? null };
  });

  await step('save', async () => {
    const counts = edits().classCounts;
    await hook({ type: 'key', key: 's', ctrl: true });
    await until(() => /保存しました/.test($('statusbar').textContent), 30000);
    return { status: statusLine(), counts };
  });

  await step('export', async () => {
    await showPane('pane-file');
    $('expfmt').value = 'las';
    await click('export');
    const answered = await answer({ path: LUMIVEX_TEST.export });
    await until(() => /書き出しました|書き出せません/.test($('statusbar').textContent), 120000);
    return { answered, status: statusLine() };
  });

  await step('reopen', async () => {
    // The box's handle left in 拡縮: the project opened again starts a box in 移動, and the
    // mode buttons say so.
    await showPane('pane-edit');
    await tick('clipon', true);
    await click(document.querySelector('[data-clipmode="scale"]'));
    await until(() => clipModes().handle === 'scale', WAIT_MS);
    const before = clipModes();
    const ok = await openProject(LUMIVEX_TEST.bundle);
    await showPane('pane-edit');
    await frames();
    return { ok, edits: edits(), clipModes: { before, after: clipModes() } };
  });

  await step('process', async () => {
    const before = edits();
    await showPane('pane-filter');
    await click('pground');
    // Save and undo pressed while the run holds the page wait for it: the busy dialog
    // stays up and the log the run took is left as it was.
    await until(() => visible('busy'), WAIT_MS);
    await hook({ type: 'key', key: 's', ctrl: true });
    await hook({ type: 'key', key: 'z', ctrl: true });
    await sleep(300);
    const keysWhileBusy = { busy: visible('busy'), title: $('busytitle').textContent, edits: edits().edits };
    await until(() => !visible('busy') && /地面抽出/.test($('statusbar').textContent), 180000);
    await drawn(LUMIVEX_TEST.bundle, WAIT_MS);
    await frames();
    const ground = { status: statusLine(), edits: edits() };
    let denoise = null;
    let undo = null;
    let dedup = null;
    let dedupUndo = null;
    if (ground.status.ok) {
      await click('pdenoise');
      await until(() => !visible('busy') && /ノイズ除去/.test($('statusbar').textContent), 180000);
      await drawn(LUMIVEX_TEST.bundle, WAIT_MS);
      await frames();
      denoise = { status: statusLine(), edits: edits() };
      await click('undoprocess');
      await until(() => !visible('busy') && /元に戻し|取り消し/.test($('statusbar').textContent), 180000);
      await drawn(LUMIVEX_TEST.bundle, WAIT_MS);
      await frames();
      undo = { status: statusLine(), edits: edits() };
      // Duplicate thinning is undone like the others (the sample's points lie tens of
      // metres apart: a wide distance makes duplicates).
      $('dedupvoxel').value = '100';
      await click('pdedup');
      await until(() => !visible('busy') && /重複点の間引き/.test($('statusbar').textContent), 180000);
      await drawn(LUMIVEX_TEST.bundle, WAIT_MS);
      await frames();
      dedup = { status: statusLine(), edits: edits() };
      await click('undoprocess');
      await until(() => !visible('busy') && /元に戻し/.test($('statusbar').textContent), 180000);
      await drawn(LUMIVEX_TEST.bundle, WAIT_MS);
      await frames();
      dedupUndo = { status: statusLine(), edits: edits() };
      $('dedupvoxel').value = '0.01';
    }
    await hook({ type: 'snapshot', name: 'processed' });
    return { before, keysWhileBusy, ground, denoise, undo, dedup, dedupUndo };
  });

  await step('bake', async () => {
    // The runs above took the log into the overlay: a classify gives the bake a log (its
    // button is shown only then).
    await showPane('pane-edit');
    if (edits().mode !== 'lasso') await click('lasso');
    await select(square(200));
    setValue('assignsel', 6);
    await logChange('assign');
    await until(() => visible('bakerow') && !$('bake').disabled, WAIT_MS);
    const before = edits();
    const enabled = !$('bake').disabled;
    $('statusbar').textContent = '';
    await click('bake');
    await until(() => !visible('busy') && /編集の確定/.test($('statusbar').textContent), 180000);
    return { before, enabled, status: statusLine(), after: edits() };
  });

  await step('batch', async () => {
    // With the clip box on, its pad shown, and 計測 open above バッチ処理, the pad leaves
    // the button free.
    // A ranged colouring: its rows lengthen the panel.
    const mode = $('mode').value;
    setValue('mode', 1);
    await showPane('pane-edit');
    await tick('clipon', true);
    await click('meashead');
    await click('batchhead');
    await until(() => visible('batchbody'), 10000);
    await frames();
    const b = rect('batchopen');
    const pad = { pad: rect('boxpad'), panel: rect('measpanel'), button: b, padShown: visible('boxpad') };
    await hook({ type: 'snapshot', name: 'pad-clear' });
    await click('batchopen');
    pad.opened = visible('batch');
    // The rest of the batch goes on all the same (the pad's fault is reported by itself).
    if (!pad.opened) $('batchopen').click();
    const out = { pad };
    for (const [mode, files] of [['import', [LUMIVEX_TEST.batchInput, LUMIVEX_TEST.batchMarked]], ['export', [LUMIVEX_TEST.batchProject]]]) {
      $('batchmode').value = mode;
      $('batchmode').dispatchEvent(new Event('change'));
      if (mode === 'export') $('batchfmt').value = 'laz';
      await click('batchclr');
      // One folder at a time, as the chooser shows them.
      let added = true;
      for (const file of files) {
        await click('batchadd');
        added = (await answer({ paths: [file] })) && added;
      }
      await click('batchoutbtn');
      const folder = await answer({ paths: [LUMIVEX_TEST.batchOut] });
      $('statusbar').textContent = '';
      await click('batchrun');
      // A busy machine can deliver the click late: go on once the run has started (or ended).
      await until(() => !$('batchstop').disabled || /バッチ処理/.test($('statusbar').textContent), 30000);
      let meanwhile = null;
      if (mode === 'import') {
        // The dialog closed while its run goes on: a processing run waits for it (pressed
        // at once, while the run surely goes on; `running` says whether it still did).
        const running = !$('batchstop').disabled;
        $('batchclose').click();
        $('pground').click();
        await sleep(100);
        meanwhile = { running, status: statusLine(), busy: visible('busy') };
        $('statusbar').textContent = '';
        await click('batchopen');
      }
      await until(() => /バッチ処理|出力先|ファイル/.test($('statusbar').textContent), 120000);
      const rows = [...$('batchlist').querySelectorAll('.item')].map((row) => ({
        name: row.querySelector('.name').textContent, warnings: [...row.querySelectorAll('.warning')].map((w) => w.textContent),
      }));
      out[mode] = { meanwhile, added, folder, status: statusLine(), stat: $('batchstat').textContent, rows, badges: [...$('batchlist').querySelectorAll('.badge')].map((b) => b.className) };
    }
    await hook({ type: 'snapshot', name: 'batch-list' });
    await click('batchclose');
    setValue('mode', mode);
    return out;
  });

  await step('clipView', async () => {
    await showPane('pane-edit');
    await frames();
    await hook({ type: 'snapshot', name: 'box-full' });
    for (let i = 0; i < 3; ++i) await click('bpthin');
    await frames();
    await hook({ type: 'snapshot', name: 'box-thin' });
    return { step: $('bpstep').textContent };
  });

  // The automatic height range over the points drawn: the project the batch made, whose
  // deleted points (hidden) lie far above the rest, then with them shown.
  await step('colourRange', async () => {
    await tick('clipon', false);
    const opened = await openProject(LUMIVEX_TEST.batchMarkedProject);
    setValue('mode', 1);
    let ranged = 0;
    $('crauto').addEventListener('click', () => { ranged += 1; });
    const range = async () => {
      const before = ranged;
      await click('crauto');
      await until(() => ranged > before, WAIT_MS);
      await panelsSettled();
      return [$('crlotxt').textContent, $('crhitxt').textContent];
    };
    const hidden = await range();
    await hook({ type: 'snapshot', name: 'range-hidden' });
    await showPane('pane-edit');
    await click(classToggle(64, 'eye'));
    const shown = await range();
    await click(classToggle(64, 'eye'));
    return { opened, hidden, shown };
  });

  // Deleted points (class 64, hidden) under a later lasso from another side keep their
  // class; shown again, they can be selected. On a project of its own.
  await step('hidden', async () => {
    const opened = await openProject(LUMIVEX_TEST.hiddenBundle);
    await showPane('pane-edit');
    for (const id of ['clipon', 'bandon']) await tick(id, false);
    await click(document.querySelector('[data-view="top"]'));
    await frames();
    if (edits().mode !== 'lasso') await click('lasso');
    await until(() => edits().mode === 'lasso', WAIT_MS);
    await select(square(90));
    await logChange('del');
    await panelsSettled();
    const deleted = edits();
    await click(document.querySelector('[data-view="front"]'));
    await frames();
    await select(square(260));
    const selected = edits();
    setValue('assignsel', 6);
    await logChange('assign');
    await panelsSettled();
    const classified = edits();
    await hook({ type: 'snapshot', name: 'hidden-kept' });
    await hook({ type: 'key', key: 's', ctrl: true });
    await until(() => /保存しました/.test($('statusbar').textContent), 30000);
    const saved = { status: statusLine(), counts: edits().classCounts };
    const selects = async () => {
      await select(square(260));
      const n = edits().selected;
      const before = selectionKey();
      await click('selclr');
      await selectionSettled(before);
      return n;
    };
    // A class shown or hidden, the class table the selection follows changed with it.
    const toggle = async (code) => {
      const eye = () => classToggle(code, 'eye')?.textContent;
      const before = eye();
      await click(classToggle(code, 'eye'));
      await until(() => eye() !== before, WAIT_MS);
    };
    const whileHidden = await selects();
    let whileShown = null;
    if (classToggle(64, 'eye')) {
      await toggle(64);
      whileShown = await selects();
      await toggle(64);
    }
    return { opened, deleted, selected, classified, saved, whileHidden, whileShown };
  });

  // On a forest plot, a lasso in the clip box, then the ground hidden, shown again and
  // locked, and the box thinned: the counter follows each change; the classify changes
  // the points still selected, the ground and the points out of the box left as they were.
  await step('scoped', async () => {
    for (const id of ['clipon', 'bandon']) await tick(id, false);
    const opened = await openProject(LUMIVEX_TEST.scopedBundle);
    await showPane('pane-edit');
    await click(document.querySelector('[data-view="front"]'));
    await tick('clipon', true);
    await frames();
    if (edits().mode !== 'lasso') await click('lasso');
    await until(() => edits().mode === 'lasso', WAIT_MS);
    await select(square(220));
    const state = () => ({ selected: edits().selected, counter: edits().counter });
    const lassoed = state();
    // Each change changes the selection's operations; its count is then read once final.
    const change = async (target) => {
      const before = selectionKey();
      await click(target);
      await selectionSettled(before);
      return state();
    };
    const hidden = await change(classToggle(2, 'eye'));
    const shown = await change(classToggle(2, 'eye'));
    const locked = await change(classToggle(2, 'lock'));
    const thinned = await change('bpthin');
    const before = edits().classCounts;
    const { classified, saved: status } = await classifyAndSave(6, 30000);
    const saved = { status, counts: edits().classCounts };
    await click(classToggle(2, 'lock'));
    await tick('clipon', false);
    return { opened, lassoed, hidden, shown, locked, thinned, before, classified, saved };
  });

  // A generated forest plot, drawn first within a small point budget.
  await step('loadingCounts', async () => {
    for (const id of ['clipon', 'bandon']) await tick(id, false);
    setValue('sset', 20);
    const opened = await openProject(LUMIVEX_TEST.forest, { whole: false });
    await showPane('pane-edit');
    await click('lasso');
    await until(() => edits().mode === 'lasso', WAIT_MS);
    await select(square(220));
    await panelsSettled();
    const before = { edits: edits(), view: view() };
    // The full budget: the rest of the plot arrives under the selection.
    setValue('sset', 320);
    const all = await drawn(LUMIVEX_TEST.forest, WAIT_MS) && await allCounted();
    await panelsSettled();
    const after = { edits: edits(), view: view() };
    await click('selclr');
    await click('lasso');
    return { opened, all, before, after };
  });

  await step('pieces', async () => {
    await click(document.querySelector('[data-fold="segopts"]'));
    await click('segredo');
    await until(() => !visible('busy') && /塊の下ごしらえ/.test($('statusbar').textContent), 240000);
    const prepared = statusLine();
    await click('segsel');
    await until(() => edits().mode === 'piece', WAIT_MS);
    await click(document.querySelector('[data-view="front"]'));
    await frames();
    await until(() => !view().loading, WAIT_MS);
    // Points of the large pieces drawn; a click there picks the piece of the point
    // nearest the eye, which may be a small one: then the next spot is tried.
    const sizes = new Map();
    for (const { columns } of globalThis.__lumivexView().drawn()) {
      for (const id of columns.seg ?? []) sizes.set(id, (sizes.get(id) ?? 0) + 1);
    }
    sizes.delete(0xFFFFFFFF);
    const spots = globalThis.__lumivexView().probe(20, (columns, i) => sizes.get(columns.seg?.[i]) >= PIECE_POINTS);
    let picked = null;
    for (const spot of spots) {
      // The click picks a piece (the selection changes) or is refused (the result bar says why).
      const before = selectionKey();
      $('statusbar').textContent = '';
      await click({ getBoundingClientRect: () => ({ left: spot.x, top: spot.y, width: 0, height: 0 }) });
      await until(() => (selectionKey() !== before && !edits().counting) || (statusLine().text && !statusLine().ok), WAIT_MS);
      if (edits().selected >= PIECE_POINTS) { picked = { spot, status: statusLine() }; break; }
      if (selectionKey() === before) continue;
      const small = selectionKey();
      await click('selclr');
      await selectionSettled(small);
    }
    await panelsSettled();
    const selected = edits();
    await hook({ type: 'snapshot', name: 'piece-selected' });
    const { classified, saved } = await classifyAndSave(5, 60000);
    await click('segsel');
    // The pieces' edit written out, and read back from the project as it was saved.
    await showPane('pane-file');
    $('expfmt').value = 'las';
    await click('export');
    await answer({ path: LUMIVEX_TEST.forestExport });
    await until(() => /書き出しました|書き出せません/.test($('statusbar').textContent), 120000);
    const exported = statusLine();
    const reopened = await openProject(LUMIVEX_TEST.forest);
    await panelsSettled();
    return { prepared, spots: spots.length, picked, selected, classified, saved, exported, reopened: { ok: reopened, edits: edits(), status: statusLine() } };
  });

  await hook({ type: 'report', result });
  await hook({ type: 'close' });
}

run();

// Drives the page in the real window as a user would, through the test hook: clicks,
// drags, the wheel and keys go to the view as GTK events, file choosers are answered
// by the hook. The driver prepends `const LUMIVEX_TEST = {...}` (see viewer_check.py)
// and checks the report and the named snapshots.
import {
  $, WAIT_MS, answer, click, dismissedWithin, drawn, frames, heard, hook, pageStarted, panelsSettled, showPane, sleep, statusLine, stepper,
  until, view, visible,
} from './page_driver.js';

const probe = () => globalThis.__lumivexView().probe();

async function untilAsync(ready, ms = WAIT_MS) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (await ready()) return true;
  return false;
}

// A click or a drag on the view, handled once the page has heard its release.
const clickAt = ({ x, y }) => heard('pointerup', () => hook({
  type: 'pointer', steps: [{ kind: 'motion', x, y, held: false }, { kind: 'press', x, y }, { kind: 'release', x, y }],
}));

function drag(from, to, button = 1) {
  const steps = [{ kind: 'motion', ...from, held: false }, { kind: 'press', ...from, button }];
  for (let i = 1; i <= 10; ++i) steps.push({ kind: 'motion', x: from.x + ((to.x - from.x) * i) / 10, y: from.y + ((to.y - from.y) * i) / 10, button });
  steps.push({ kind: 'release', ...to, button });
  return heard('pointerup', () => hook({ type: 'pointer', steps }));
}

// A key typed (or only pressed, with `phase: 'down'`), handled once the page has heard it go down.
const press = (key, options = {}) => heard('keydown', () => hook({ type: 'key', key, ...options }));

// Clears the result line and runs `action`; gives the line the page shows for it.
async function resultOf(action) {
  $('statusbar').textContent = '';
  await action();
  await until(() => statusLine().text !== '' && !visible('busy'), WAIT_MS);
  return statusLine();
}

function select(id, value) {
  $(id).value = value;
  $(id).dispatchEvent(new Event('change'));
}

const classRows = () => [...$('clslist').querySelectorAll('.row')].map((row) => [row.children[2].textContent, row.children[3].textContent]);
const rows = () => [...$('measresult').querySelectorAll('.row')].map((r) => [...r.children].map((c) => c.textContent));

async function openProject(path, button = 'openprojbtn') {
  await click(button);
  return answer({ paths: [path] });
}

async function run() {
  const result = {};
  const step = stepper(result);
  await pageStarted();
  await step('start', async () => {
    const guide = visible('guide');
    if (guide) await click('guideok');
    // Ctrl+S with nothing open says what to do.
    const saveWithNothing = await resultOf(() => press('s', { ctrl: true }));
    // A processing button with nothing open says so too.
    await showPane('pane-filter');
    const groundWithNothing = await resultOf(() => click('pground'));
    await showPane('pane-file');
    return { guideAtFirstStart: guide, empty: visible('emptystate'), loading: visible('load'), saveWithNothing, groundWithNothing };
  });

  await step('refusedImport', async () => {
    await click('es-import');
    const answered = await answer({ paths: [LUMIVEX_TEST.refused] });
    const shown = await untilAsync(async () => (await hook({ type: 'popups' })).includes('GtkMessageDialog'));
    await hook({ type: 'dismiss-after', ms: 10 });
    return { answered, shown, dismissed: await dismissedWithin(), empty: visible('emptystate') };
  });

  await step('import', async () => {
    let picked;
    let named;
    // The result comes once the new project is open, which can be after it is drawn.
    const status = await resultOf(async () => {
      await click('es-import');
      picked = await answer({ paths: [LUMIVEX_TEST.lasInput] });
      named = await answer({ path: LUMIVEX_TEST.imported });
    });
    const ok = await drawn(LUMIVEX_TEST.imported);
    await frames();
    await hook({ type: 'snapshot', name: 'imported' });
    return { picked, named, ok, view: view(), status };
  });

  await step('cancelImport', async () => {
    const before = view().path;
    await click('openbtn');
    await answer({ paths: [LUMIVEX_TEST.large] });
    await answer({ path: LUMIVEX_TEST.cancelled });
    const converting = await until(() => visible('busy') && $('busytitle').textContent.startsWith('読み込んでいます'), WAIT_MS);
    await sleep(800);
    const elapsed = $('busytime').textContent;
    // The import's own result may still be shown: this one comes once the dialog has closed.
    const status = await resultOf(() => click('busycancel'));
    return { converting, elapsed, closed: !visible('busy'), status, before, after: view().path };
  });

  await step('open', async () => {
    const answered = await openProject(LUMIVEX_TEST.bundle);
    const ok = await drawn(LUMIVEX_TEST.bundle);
    await frames();
    await hook({ type: 'snapshot', name: 'opened' });
    return { answered, ok, view: view(), empty: visible('emptystate'), hud: $('hud').textContent, status: statusLine(), title: document.title };
  });

  await step('orbit', async () => {
    const before = view().camera;
    await drag({ x: 700, y: 450 }, { x: 900, y: 400 });
    await frames();
    const rotated = view().camera;
    await drag({ x: 700, y: 450 }, { x: 760, y: 480 }, 3);
    await frames();
    const panned = view().camera;
    // Two notches, each heard before the next (a late pair could reach the page as one).
    for (let i = 0; i < 2; ++i) await heard('wheel', () => hook({ type: 'pointer', steps: [{ kind: 'scroll', x: 700, y: 450, dy: -1 }] }));
    await frames();
    const zoomed = view().camera;
    await hook({ type: 'snapshot', name: 'orbited' });
    // A double click on a point makes it the centre of rotation.
    const [p] = probe();
    const twice = [{ kind: 'motion', ...p, held: false }, { kind: 'press', ...p }, { kind: 'release', ...p }, { kind: 'press', ...p }, { kind: 'release', ...p }];
    await heard('dblclick', () => hook({ type: 'pointer', steps: twice }));
    await frames();
    const focused = view().camera;
    await click('viewtop');
    await frames();
    const top = view().camera;
    select('proj', 'o');
    await frames();
    await hook({ type: 'snapshot', name: 'ortho-top' });
    const ortho = { flyRowHidden: !visible('flyspeedRow') };
    select('proj', 'p');
    await click('viewfit');
    await frames();
    // W held with the "移動の速さ" slider focused (just tried) still flies.
    await click('flyspeed');
    const grounded = view().camera;
    // Held until the view has flown: a late press and release could reach the page together.
    await press('w', { phase: 'down' });
    await until(() => JSON.stringify(view().camera) !== JSON.stringify(grounded), WAIT_MS);
    await heard('keyup', () => hook({ type: 'key', key: 'w', phase: 'up' }));
    await frames();
    const flown = view().camera;
    await click('viewfit');
    await frames();
    return { before, rotated, panned, zoomed, focused, top, ortho, grounded, flown };
  });

  await step('modes', async () => {
    const out = {};
    for (const [mode, name] of [['1', 'height'], ['2', 'intensity'], ['3', 'mono'], ['4', 'class'], ['0', 'rgb']]) {
      select('mode', mode);
      await frames();
      await hook({ type: 'snapshot', name: `mode-${name}` });
      out[name] = { range: visible('crangeRow'), lo: $('crlotxt').textContent, hi: $('crhitxt').textContent };
    }
    $('edl').click();
    await frames();
    await hook({ type: 'snapshot', name: 'no-edl' });
    $('edl').click();
    $('bgcol').value = 255;
    $('bgcol').dispatchEvent(new Event('input'));
    select('ptshape', '1');
    $('psize').value = 6;
    $('psize').dispatchEvent(new Event('input'));
    await frames();
    await hook({ type: 'snapshot', name: 'white-round' });
    $('bgcol').value = 26;
    $('bgcol').dispatchEvent(new Event('input'));
    select('ptshape', '0');
    $('psize').value = 2;
    $('psize').dispatchEvent(new Event('input'));
    return out;
  });

  await step('measure', async () => {
    await click('meashead');
    const [a, b] = probe();
    const picks = [];
    // A pick is made in the page's handler of the release: its rows are shown once it is heard.
    await click(document.querySelector('[data-meas="point"]'));
    for (const p of [a, b]) {
      await clickAt(p);
      picks.push(rows());
    }
    await click(document.querySelector('[data-meas="distance"]'));
    await clickAt(a);
    await clickAt(b);
    const distance = rows();
    const bannerShown = visible('modebanner');
    await hook({ type: 'snapshot', name: 'measured' });
    await press('Escape');
    return { a, b, picks, distance, bannerShown, bannerAfterEsc: visible('modebanner'), msg: $('measmsg').textContent };
  });

  // The result of the opening before may still be shown.
  await step('save', () => resultOf(() => press('s', { ctrl: true })));

  await step('saveAs', async () => {
    await click('saveas');
    const answered = await answer({ path: LUMIVEX_TEST.savedAs });
    const ok = await drawn(LUMIVEX_TEST.savedAs);
    await until(() => statusLine().text.includes('別名で保存しました'), WAIT_MS);
    return { answered, ok, status: statusLine(), path: view().path };
  });

  await step('export', async () => {
    if (!LUMIVEX_TEST.export) return { skipped: true };
    select('expfmt', 'las');
    await click('export');
    const answered = await answer({ path: LUMIVEX_TEST.export });
    // Its own outcome: on a loaded machine the busy dialog can come later than any fixed wait,
    // and an open pressed while the export still runs is ignored.
    await until(() => /書き出しました|書き出せません/.test($('statusbar').textContent) && !visible('busy'), WAIT_MS);
    return { answered, ...statusLine() };
  });

  await step('reopen', async () => {
    const { camera: before, timings: { opened } } = view();
    await openProject(LUMIVEX_TEST.bundle);
    // The same project is open already: wait for the new opening before judging what is drawn.
    const ok = await until(() => view().timings.opened !== opened, WAIT_MS) && await drawn(LUMIVEX_TEST.bundle);
    return { ok, before, after: view().camera, status: statusLine() };
  });

  await step('compressed', async () => {
    await openProject(LUMIVEX_TEST.compressed);
    const ok = await drawn(LUMIVEX_TEST.compressed);
    // The class list follows the drawing.
    await panelsSettled();
    await frames();
    await hook({ type: 'snapshot', name: 'compressed' });
    return { ok, view: view(), classes: classRows() };
  });

  await step('damaged', async () => {
    const before = view().path;
    await openProject(LUMIVEX_TEST.damaged);
    await until(() => statusLine().shown && statusLine().text.includes('開けません'), WAIT_MS);
    await sleep(300);
    const status = statusLine();
    const still = view().path;
    // Still usable: the display answers.
    select('mode', '1');
    await frames();
    select('mode', '0');
    // A file that is no project at all.
    const notProject = await resultOf(() => openProject(LUMIVEX_TEST.notProject));
    return { status, before, still, busy: visible('busy'), notProject };
  });

  await step('lock', async () => {
    await openProject(LUMIVEX_TEST.locked);
    const shown = await until(() => visible('lockdlg'), WAIT_MS);
    const text = { msg: $('lk-msg').textContent, who: $('lk-who').textContent };
    await hook({ type: 'snapshot', name: 'lock-dialog' });
    await click('lk-ro');
    const ok = await drawn(LUMIVEX_TEST.locked);
    await press('s', { ctrl: true });
    await untilAsync(async () => (await hook({ type: 'popups' })).includes('GtkMessageDialog'));
    await hook({ type: 'dismiss-after', ms: 10 });
    const dismissed = await dismissedWithin();
    return { shown, text, ok, readOnly: view().readOnly, note: visible('readonlynote'), title: document.title, dismissed };
  });

  await step('overlay', async () => {
    await openProject(LUMIVEX_TEST.classified);
    const ok = await drawn(LUMIVEX_TEST.classified);
    await panelsSettled();
    select('mode', '4');
    $('edl').click();
    await frames();
    await hook({ type: 'snapshot', name: 'overlay-classes' });
    $('edl').click();
    select('mode', '0');
    return { ok, classes: classRows(), note: $('clslist').querySelector('.selhint')?.textContent ?? '' };
  });

  await step('takeLock', async () => {
    // Reopened, the project is still held by the other instance: this time the user takes it.
    await click('openprojbtn');
    await answer({ paths: [LUMIVEX_TEST.locked] });
    const shown = await until(() => visible('lockdlg'), WAIT_MS);
    await click('lk-take');
    const ok = await until(() => !visible('busy') && !visible('lockdlg') && view().path === LUMIVEX_TEST.locked && !view().readOnly, WAIT_MS);
    const drawnAll = await drawn(LUMIVEX_TEST.locked);
    return { shown, ok, drawnAll, readOnly: view().readOnly, note: visible('readonlynote'), view: view() };
  });

  await step('help', async () => {
    document.querySelector('.info[data-help="fly-speed"]').click();
    const out = { title: $('helptitle').textContent, paragraphs: $('helpbody').children.length, tip: $('helpbody').querySelector('.tip')?.textContent };
    await press('Escape');
    out.closedByEsc = !visible('helpmodal');
    // A mark beside a hint, with no label of its own.
    document.querySelector('.info[data-help="bake"]').click();
    out.hintTitle = $('helptitle').textContent;
    out.hintLead = $('helpbody').firstChild?.textContent;
    $('helpclose').click();
    return out;
  });

  await step('notices', async () => {
    await click(document.querySelector('#tabs > button[data-pane="pane-license"]'));
    await click('ossopen');
    await until(() => $('ossbody').tBodies[0].rows.length > 0, WAIT_MS);
    const rows = [...$('ossbody').tBodies[0].rows].map((row) => [...row.cells].map((c) => c.textContent));
    await hook({ type: 'snapshot', name: 'notices' });
    await click('ossclose');
    return { rows, closed: !visible('ossmodal'), about: $('ossnote').textContent };
  });

  await hook({ type: 'snapshot', name: 'final' });
  await hook({ type: 'report', result: JSON.parse(JSON.stringify(result)) });
}

run();

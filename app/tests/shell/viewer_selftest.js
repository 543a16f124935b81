// Drives the page in the real window as a user would, through the test hook: clicks,
// drags, the wheel and keys go to the view as GTK events, file choosers are answered
// by the hook. The driver prepends `const LUMIVEX_TEST = {...}` (see viewer_check.py)
// and checks the report and the named snapshots.
import { $, answer, click, drawn, frames, hook, sleep, statusLine, stepper, until, view, visible } from './page_driver.js';

const probe = () => globalThis.__lumivexView().probe();

async function untilAsync(ready, ms = 10000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (await ready()) return true;
  return false;
}

async function clickAt(x, y) {
  await hook({ type: 'pointer', steps: [{ kind: 'motion', x, y, held: false }, { kind: 'press', x, y }, { kind: 'release', x, y }] });
  await sleep(100);
}

async function drag(from, to, button = 1) {
  const steps = [{ kind: 'motion', ...from, held: false }, { kind: 'press', ...from, button }];
  for (let i = 1; i <= 10; ++i) steps.push({ kind: 'motion', x: from.x + ((to.x - from.x) * i) / 10, y: from.y + ((to.y - from.y) * i) / 10, button });
  steps.push({ kind: 'release', ...to, button });
  return hook({ type: 'pointer', steps });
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
  await until(() => $('appver').textContent !== '', 20000);
  await step('start', async () => {
    const guide = visible('guide');
    if (guide) await click('guideok');
    // Ctrl+S with nothing open says what to do.
    await hook({ type: 'key', key: 's', ctrl: true });
    await until(() => statusLine().shown, 5000);
    const saveWithNothing = statusLine();
    // A processing button with nothing open says so too.
    await click(document.querySelector('[data-pane="pane-filter"]'));
    $('statusbar').textContent = '';
    await click('pground');
    await until(() => statusLine().text !== '', 5000);
    const groundWithNothing = statusLine();
    await click(document.querySelector('[data-pane="pane-file"]'));
    return { guideAtFirstStart: guide, empty: visible('emptystate'), loading: visible('load'), saveWithNothing, groundWithNothing };
  });

  await step('refusedImport', async () => {
    await click('es-import');
    const answered = await answer({ paths: [LUMIVEX_TEST.refused] });
    const shown = await untilAsync(async () => (await hook({ type: 'popups' })).includes('GtkMessageDialog'), 60000);
    await hook({ type: 'dismiss-after', ms: 10 });
    await sleep(300);
    return { answered, shown, dismissed: await hook({ type: 'dismissed' }), empty: visible('emptystate') };
  });

  await step('import', async () => {
    await click('es-import');
    const picked = await answer({ paths: [LUMIVEX_TEST.lasInput] });
    const named = await answer({ path: LUMIVEX_TEST.imported });
    const ok = await drawn(LUMIVEX_TEST.imported, 120000);
    await frames();
    await hook({ type: 'snapshot', name: 'imported' });
    return { picked, named, ok, view: view(), status: statusLine() };
  });

  await step('cancelImport', async () => {
    const before = view().path;
    await click('openbtn');
    await answer({ paths: [LUMIVEX_TEST.large] });
    await answer({ path: LUMIVEX_TEST.cancelled });
    const converting = await until(() => visible('busy') && $('busytitle').textContent.startsWith('読み込んでいます'), 60000);
    await sleep(800);
    const elapsed = $('busytime').textContent;
    await click('busycancel');
    const closed = await until(() => !visible('busy'), 60000);
    await until(() => statusLine().shown, 5000);
    return { converting, elapsed, closed, status: statusLine(), before, after: view().path };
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
    await hook({ type: 'pointer', steps: [{ kind: 'scroll', x: 700, y: 450, dy: -1 }, { kind: 'scroll', x: 700, y: 450, dy: -1 }] });
    await frames();
    const zoomed = view().camera;
    await hook({ type: 'snapshot', name: 'orbited' });
    // A double click on a point makes it the centre of rotation.
    const [p] = probe();
    await hook({ type: 'pointer', steps: [{ kind: 'motion', ...p, held: false }, { kind: 'press', ...p }, { kind: 'release', ...p },
      { kind: 'press', ...p }, { kind: 'release', ...p }] });
    await sleep(300);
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
    await hook({ type: 'key', key: 'w', phase: 'down' });
    await sleep(400);
    await hook({ type: 'key', key: 'w', phase: 'up' });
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
    // A pick changes the result or the message line; wait for it.
    const pickAt = async (p) => {
      const before = JSON.stringify([rows(), $('measmsg').textContent]);
      await clickAt(p.x, p.y);
      await until(() => JSON.stringify([rows(), $('measmsg').textContent]) !== before, 5000);
    };
    await click(document.querySelector('[data-meas="point"]'));
    for (const p of [a, b]) {
      await pickAt(p);
      picks.push(rows());
    }
    await click(document.querySelector('[data-meas="distance"]'));
    await pickAt(a);
    await pickAt(b);
    const distance = rows();
    const bannerShown = visible('modebanner');
    await hook({ type: 'snapshot', name: 'measured' });
    await hook({ type: 'key', key: 'Escape' });
    await sleep(100);
    return { a, b, picks, distance, bannerShown, bannerAfterEsc: visible('modebanner'), msg: $('measmsg').textContent };
  });

  await step('save', async () => {
    await hook({ type: 'key', key: 's', ctrl: true });
    await until(() => statusLine().shown && !visible('busy'), 20000);
    return statusLine();
  });

  await step('saveAs', async () => {
    await click('saveas');
    const answered = await answer({ path: LUMIVEX_TEST.savedAs });
    const ok = await drawn(LUMIVEX_TEST.savedAs);
    await until(() => statusLine().text.includes('別名で保存しました'), 10000);
    return { answered, ok, status: statusLine(), path: view().path };
  });

  await step('export', async () => {
    if (!LUMIVEX_TEST.export) return { skipped: true };
    select('expfmt', 'las');
    await click('export');
    const answered = await answer({ path: LUMIVEX_TEST.export });
    // Its own outcome: on a loaded machine the busy dialog can come later than any fixed wait,
    // and an open pressed while the export still runs is ignored.
    await until(() => /書き出しました|書き出せません/.test($('statusbar').textContent) && !visible('busy'), 120000);
    return { answered, ...statusLine() };
  });

  await step('reopen', async () => {
    const { camera: before, timings: { opened } } = view();
    await openProject(LUMIVEX_TEST.bundle);
    // The same project is open already: wait for the new opening before judging what is drawn.
    const ok = await until(() => view().timings.opened !== opened, 60000) && await drawn(LUMIVEX_TEST.bundle);
    return { ok, before, after: view().camera, status: statusLine() };
  });

  await step('compressed', async () => {
    await openProject(LUMIVEX_TEST.compressed);
    const ok = await drawn(LUMIVEX_TEST.compressed);
    await frames();
    await hook({ type: 'snapshot', name: 'compressed' });
    return { ok, view: view(), classes: classRows() };
  });

  await step('damaged', async () => {
    const before = view().path;
    await openProject(LUMIVEX_TEST.damaged);
    await until(() => statusLine().shown && statusLine().text.includes('開けません'), 20000);
    await sleep(300);
    const status = statusLine();
    const still = view().path;
    // Still usable: the display answers.
    select('mode', '1');
    await frames();
    select('mode', '0');
    // A file that is no project at all.
    $('statusbar').textContent = '';
    await openProject(LUMIVEX_TEST.notProject);
    await until(() => statusLine().text !== '' && !visible('busy'), 20000);
    return { status, before, still, busy: visible('busy'), notProject: statusLine() };
  });

  await step('lock', async () => {
    await openProject(LUMIVEX_TEST.locked);
    const shown = await until(() => visible('lockdlg'), 20000);
    const text = { msg: $('lk-msg').textContent, who: $('lk-who').textContent };
    await hook({ type: 'snapshot', name: 'lock-dialog' });
    await click('lk-ro');
    const ok = await drawn(LUMIVEX_TEST.locked);
    await sleep(300);
    await hook({ type: 'key', key: 's', ctrl: true });
    await untilAsync(async () => (await hook({ type: 'popups' })).includes('GtkMessageDialog'));
    await hook({ type: 'dismiss-after', ms: 10 });
    await sleep(300);
    const dismissed = await hook({ type: 'dismissed' });
    return { shown, text, ok, readOnly: view().readOnly, note: visible('readonlynote'), title: document.title, dismissed };
  });

  await step('overlay', async () => {
    await openProject(LUMIVEX_TEST.classified);
    const ok = await drawn(LUMIVEX_TEST.classified);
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
    const shown = await until(() => visible('lockdlg'), 20000);
    await click('lk-take');
    const ok = await until(() => !visible('busy') && !visible('lockdlg') && view().path === LUMIVEX_TEST.locked && !view().readOnly, 20000);
    const drawnAll = await drawn(LUMIVEX_TEST.locked);
    return { shown, ok, drawnAll, readOnly: view().readOnly, note: visible('readonlynote'), view: view() };
  });

  await step('help', async () => {
    document.querySelector('.info[data-help="fly-speed"]').click();
    const out = { title: $('helptitle').textContent, paragraphs: $('helpbody').children.length, tip: $('helpbody').querySelector('.tip')?.textContent };
    await hook({ type: 'key', key: 'Escape' });
    await sleep(100);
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
    await until(() => $('ossbody').tBodies[0].rows.length > 0, 10000);
    const rows = [...$('ossbody').tBodies[0].rows].map((row) => [...row.cells].map((c) => c.textContent));
    await hook({ type: 'snapshot', name: 'notices' });
    await click('ossclose');
    return { rows, closed: !visible('ossmodal'), about: $('ossnote').textContent };
  });

  await hook({ type: 'snapshot', name: 'final' });
  await hook({ type: 'report', result: JSON.parse(JSON.stringify(result)) });
}

run();

// Drives the panels in the real window as a user would, through the test hook: the ground
// presets and noise fields, an import the check warns about, the colouring of a survey
// with outliers and without colour, what the project keeps of the view, the left panel at
// 1280×720, Ctrl+A, the batch dialog with a refused and a warned file, and the noise hint
// of an airborne project. The driver prepends `const LUMIVEX_TEST = {...}` (see
// panel_check.py) and checks the report and the named snapshots.
import {
  $, answer, click, dismissedWithin, drawn, frames, hook, lasso, pageStarted, sleep, statusLine, stepper, until, view, visible,
} from './page_driver.js';

const fields = (ids) => Object.fromEntries(ids.map((id) => [id, $(id).value]));
const SMRF = ['smrf_window', 'smrf_slope', 'smrf_threshold', 'smrf_cell'];
const CSF = ['csf_resolution', 'csf_rigidness', 'csf_threshold', 'csf_hdiff'];

function select(id, value) {
  $(id).value = value;
  $(id).dispatchEvent(new Event('change'));
}

async function popupsFor(ms) {
  const seen = new Set();
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) for (const p of await hook({ type: 'popups' })) seen.add(p);
  return [...seen];
}

// Opens `path` and waits for all its points; the range texts once the colouring settled.
async function openProject(path) {
  const opened = view().timings?.opened;
  await click('openprojbtn');
  await answer({ paths: [path] });
  return await until(() => view().timings?.opened !== opened, 60000) && drawn(path);
}

const rect = (element) => element.getBoundingClientRect().toJSON();

async function run() {
  const result = {};
  const step = stepper(result);
  await pageStarted();
  if (visible('guide')) await click('guideok');

  await step('presets', async () => {
    const out = { start: fields([...SMRF, ...CSF, 'ror_radius', 'ror_mink']), hint: $('rorhint').textContent };
    select('gmethod', 'csf');
    select('csfpreset', 'forest');
    out.csfForest = fields(CSF);
    select('gmethod', 'smrf');
    select('smrfpreset', 'urban');
    out.smrfUrban = fields(SMRF);
    select('rorkind', 'air');
    select('rorlevel', 'strong');
    out.noise = { ...fields(['ror_radius', 'ror_mink']), hint: $('rorhint').textContent };
    select('smrfpreset', 'standard');
    select('csfpreset', 'grass');
    select('rorkind', 'slam');
    select('rorlevel', 'mid');
    return out;
  });

  // An import the check warns about: the question comes before the save dialog; declined,
  // no save dialog follows and nothing opens.
  const declinedImport = async (path) => {
    await click('es-import');
    const answered = await answer({ paths: [path] });
    await hook({ type: 'dismiss-next', within: 60000 });
    await until(() => !visible('busy'), 60000);
    const dismissed = await dismissedWithin(10000);
    return { answered, dismissed, after: await popupsFor(1500), empty: visible('emptystate') };
  };
  await step('warnedImport', () => declinedImport(LUMIVEX_TEST.warned));
  await step('reservedImport', () => declinedImport(LUMIVEX_TEST.reserved));

  await step('colouring', async () => {
    const ok = await openProject(LUMIVEX_TEST.survey);
    await until(() => view().timings.fullBudget, 20000);
    await sleep(700);
    await frames();
    await hook({ type: 'snapshot', name: 'survey-heights' });
    const heights = { mode: $('mode').value, lo: $('crlotxt').textContent, hi: $('crhitxt').textContent, range: visible('crangeRow') };
    select('mode', '2');
    await frames();
    const intensity = { mode: $('mode').value, lo: $('crlotxt').textContent, hi: $('crhitxt').textContent };
    // The whole range is still reached at the sliders' ends.
    $('crhi').value = 1000;
    $('crhi').dispatchEvent(new Event('input'));
    const intensityTop = $('crhitxt').textContent;
    await click('crauto');
    const intensityAuto = $('crhitxt').textContent;
    $('statusbar').textContent = '';
    select('mode', '0');
    await frames();
    const rgb = { mode: $('mode').value, status: statusLine() };
    return { ok, heights, intensity, intensityTop, intensityAuto, rgb };
  });

  await step('viewKept', async () => {
    select('mode', '2');
    select('rorkind', 'air');
    $('statusbar').textContent = '';
    await hook({ type: 'key', key: 's', ctrl: true });
    await until(() => statusLine().text.includes('保存しました'), 20000);
    select('mode', '1');
    select('rorkind', 'slam');
    const ok = await openProject(LUMIVEX_TEST.survey);
    return { ok, mode: $('mode').value, noiseKind: $('rorkind').value, radius: $('ror_radius').value };
  });

  // The hint of an airborne project once its forecast is counted; the survey open again
  // for the steps after.
  await step('noiseHint', async () => {
    const ok = await openProject(LUMIVEX_TEST.airborne);
    select('rorkind', 'air');
    select('rorlevel', 'mid');
    await until(() => $('rorhint').textContent.includes('%'), 60000);
    const hint = $('rorhint').textContent;
    return { ok: ok && await openProject(LUMIVEX_TEST.survey), hint };
  });

  await step('layout', async () => {
    await hook({ type: 'resize', width: 1280, height: 720 });
    const resized = await until(() => innerWidth === 1280 && innerHeight === 720, 10000);
    await frames();
    // One edit, so the bake row is there too.
    await click(document.querySelector('#tabs > button[data-pane="pane-edit"]'));
    await click('lasso');
    // A lasso round the terrain in the middle of the view.
    await lasso([[520, 440], [780, 440], [780, 600], [520, 600]]);
    await click('assign');
    await hook({ type: 'key', key: 'Escape' });
    await until(() => !$('bakerow').hidden, 5000);
    await frames();
    await hook({ type: 'snapshot', name: 'layout-1280-edit' });
    const body = $('tabbody');
    const pane = (id) => {
      const shown = [...$(id).querySelectorAll('*')].filter((e) => e.getClientRects().length);
      return { right: Math.max(...shown.map((e) => e.getBoundingClientRect().right)), count: shown.length };
    };
    const edit = {
      body: rect(body), clientWidth: body.clientWidth, offsetWidth: body.offsetWidth, scrollTop: body.scrollTop,
      content: pane('pane-edit'), list: rect($('clslist')),
      rows: [...$('clslist').querySelectorAll('.row')].map(rect), bake: !$('bakerow').hidden,
    };
    await click(document.querySelector('#tabs > button[data-pane="pane-filter"]'));
    await frames();
    await hook({ type: 'snapshot', name: 'layout-1280-filter' });
    const filter = { clientWidth: body.clientWidth, offsetWidth: body.offsetWidth, scrollHeight: body.scrollHeight, clientHeight: body.clientHeight, content: pane('pane-filter') };
    await click(document.querySelector('#tabs > button[data-pane="pane-file"]'));
    return { resized, inner: [innerWidth, innerHeight], edit, filter, panel: rect($('panel')), measpanel: rect($('measpanel')) };
  });

  await step('selectAll', async () => {
    getSelection().removeAllRanges();
    await click('hud');
    await hook({ type: 'key', key: 'a', ctrl: true });
    await sleep(200);
    return { selected: getSelection().toString().length };
  });

  await step('batch', async () => {
    await click('batchhead');
    await click('batchopen');
    select('batchmode', 'import');
    await click('batchclr');
    let added = true;
    for (const path of LUMIVEX_TEST.batchInputs) {
      await click('batchadd');
      added = (await answer({ paths: [path] })) && added;
    }
    await click('batchoutbtn');
    await answer({ paths: [LUMIVEX_TEST.batchOut] });
    // The batch asks nothing between its files: a box that came would be cancelled and told.
    await hook({ type: 'dismiss-next', within: 120000 });
    await click('batchrun');
    await until(() => !$('batchstop').disabled, 30000);
    await until(() => $('batchstop').disabled, 120000);
    const dismissed = await dismissedWithin(1000);
    const list = $('batchlist');
    const items = [...list.querySelectorAll('.item')].map((item) => {
      const visibleText = (selector) => [...item.querySelectorAll(selector)].filter((e) => e.getClientRects().length && rect(e).height > 0).map((e) => e.textContent);
      return {
        name: item.querySelector('.name').textContent, badge: item.querySelector('.badge').className,
        reasons: visibleText('.reason'), warnings: visibleText('.warning'),
        nameLeft: rect(item.querySelector('.name')).left - rect(list).left,
      };
    });
    await hook({ type: 'snapshot', name: 'batch-outcome' });
    const stat = $('batchstat').textContent;
    await click('batchclose');
    return { added, dismissed, items, stat };
  });

  await hook({ type: 'report', result: JSON.parse(JSON.stringify(result)) });
}

run();

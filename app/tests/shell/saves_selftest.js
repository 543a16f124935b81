// Saves, locks and messages in the real window as a user meets them: a save as into a
// read-only folder and a text file opened as a project each end in a message that is read
// whole, clear of the corner hint; a batch import and a batch export leave no project
// locked while the window still runs. The driver prepends `const LUMIVEX_TEST = {...}`
// (see saves_check.py) and checks the report.
import { call } from '../../frontend/src/bridge.js';
import { $, answer, answerLettingGo, click, drawn, hook, pageStarted, statusLine, stepper, until, visible } from './page_driver.js';

const rect = (element) => {
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
};

// The result bar as shown: its text, whether all of it is in sight, and where it lies
// beside the corner hint.
function shownMessage() {
  const bar = $('statusbar');
  return {
    ...statusLine(),
    whole: bar.scrollWidth <= bar.clientWidth + 1 && bar.scrollHeight <= bar.clientHeight + 1,
    bar: rect(bar),
    hint: rect(document.querySelector('.hint')),
  };
}

async function failedFlow(start) {
  $('statusbar').textContent = '';
  await start();
  await until(() => statusLine().text !== '' && !visible('busy'), 30000);
  return shownMessage();
}

// Whether a lock file lies at path, asked of the program while the window runs.
const lockFileThere = (path) => call('read_range', { path, begin: 0, end: 1 }).then(() => true, () => false);

async function run() {
  const result = {};
  const stepped = stepper(result);
  // Each step leaves a snapshot as it starts: a run that stalls shows where.
  const step = async (name, body) => {
    await hook({ type: 'snapshot', name: `step-${name.toLowerCase()}` });
    return stepped(name, body);
  };
  await pageStarted();
  if (visible('guide')) await click('guideok');

  await step('open', async () => {
    await click('openprojbtn');
    await answer({ paths: [LUMIVEX_TEST.bundle] });
    return { ok: await drawn(LUMIVEX_TEST.bundle) };
  });

  await step('saveAsReadOnly', () => failedFlow(async () => {
    await click('saveas');
    await answer({ path: LUMIVEX_TEST.readOnlyTarget });
  }));

  await step('notProject', () => failedFlow(async () => {
    await click('openprojbtn');
    await answerLettingGo({ paths: [LUMIVEX_TEST.notProject] });
  }));

  await step('batch', async () => {
    // A loaded machine can take the click on the section's head late: its button is
    // pressed once it shows, and the dialog waited for.
    await click('batchhead');
    await until(() => visible('batchbody'), 10000);
    await click('batchopen');
    await until(() => visible('batch'), 10000);
    const out = {};
    for (const [mode, file] of [['import', LUMIVEX_TEST.batchInput], ['export', LUMIVEX_TEST.batchProject]]) {
      $('batchmode').value = mode;
      $('batchmode').dispatchEvent(new Event('change'));
      if (mode === 'export') $('batchfmt').value = 'laz';
      await click('batchclr');
      await click('batchadd');
      await answer({ paths: [file] });
      await click('batchoutbtn');
      await answer({ paths: [LUMIVEX_TEST.batchOut] });
      $('statusbar').textContent = '';
      await click('batchrun');
      const ended = await until(() => /バッチ処理/.test($('statusbar').textContent), 120000);
      const project = mode === 'import' ? LUMIVEX_TEST.batchImported : LUMIVEX_TEST.batchProject;
      out[mode] = { ended, status: statusLine(), locked: await lockFileThere(`${project}.lock`) };
    }
    await click('batchclose');
    return out;
  });

  await hook({ type: 'report', result });
  await hook({ type: 'close' });
}

run();

// A save on a file system that will not sync a folder, in the real window as a user meets
// it: an edit saved with Ctrl+S, another project opened with 保存しないで続行 if the page asks,
// then the first opened again. What the save was told as (saved, or not) must be what the
// project opened again holds. The driver prepends `const LUMIVEX_TEST = {...}` (see
// saves_check.py) and checks the report.
import { $, answer, centre, click, drawn, frames, hook, lasso, pageStarted, statusLine, stepper, until, visible } from './page_driver.js';

const edits = () => JSON.parse(JSON.stringify(globalThis.__lumivexEdits?.() ?? {}));

// Opens a project as a user would; whether the page asked about unsaved work, which is let go.
async function openProject(path) {
  await click(document.querySelector('[data-pane="pane-file"]'));
  $('statusbar').textContent = '';
  await click('openprojbtn');
  const asked = await until(() => visible('confirmsave'), 1000);
  if (asked) await click('cs-discard');
  const opened = await answer({ paths: [path] }) && await until(() => /開きました/.test($('statusbar').textContent), 60000);
  return { asked, opened: opened && (await drawn(path)) };
}

// What the page shows of the project: its edits and the save flag.
const shown = () => ({ edits: $('editinfo').textContent, flag: $('saveflag').textContent });

async function run() {
  const result = {};
  const step = stepper(result);
  await pageStarted();
  if (visible('guide')) await click('guideok');

  await step('edit', async () => {
    const opened = await openProject(LUMIVEX_TEST.bundle);
    await click(document.querySelector('[data-pane="pane-edit"]'));
    await frames();
    await click('lasso');
    const c = centre('c');
    await lasso([[c.x - 200, c.y - 200], [c.x + 200, c.y - 200], [c.x + 200, c.y + 200], [c.x - 200, c.y + 200]]);
    $('assignsel').value = '6';
    $('assignsel').dispatchEvent(new Event('change'));
    await click('assign');
    await until(() => edits().editCount > 0 || /編集 [1-9]/.test($('editinfo').textContent), 10000);
    return { opened, ...shown() };
  });

  await step('save', async () => {
    $('statusbar').textContent = '';
    await hook({ type: 'key', key: 's', ctrl: true });
    await until(() => /保存しました|保存できません/.test($('statusbar').textContent) && !visible('busy'), 60000);
    return { status: statusLine(), ...shown() };
  });

  await step('elsewhere', () => openProject(LUMIVEX_TEST.other));

  await step('again', async () => {
    const opened = await openProject(LUMIVEX_TEST.bundle);
    await click(document.querySelector('[data-pane="pane-edit"]'));
    await frames();
    return { ...opened, ...shown() };
  });

  await hook({ type: 'report', result });
  await hook({ type: 'close' });
}

run();

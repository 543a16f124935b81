// Opening a project: the program's reply, the project lock (asking when another editor
// holds it), the point data read, the previous project's lock released.
import { call, shell } from './bridge.js';
import { openCopc } from './copc_project.js';
import { askLock, busy, lockNeedsQuestion, showResult } from './dialogs.js';
import { PROJECT_FILES, baseName } from './file_paths.js';
import { errorText } from './messages.js';
import { writeProject } from './project_save.js';
import { savedPart } from './unsaved_changes.js';

// Opens the project `dropped`, or the one the user picks.
export async function openChosen(flows, dropped) {
  if (!(await flows.mayLeave())) return;
  const path = dropped ?? await shell('dialog.open', { title: 'プロジェクトを開く', filters: PROJECT_FILES });
  if (typeof path !== 'string' || !path) return;
  if (await openPath(flows, path)) showResult(`開きました: ${baseName(path)}`, true);
}

// Opens the project at `path`, asking about a lock held elsewhere. Gives whether it opened.
export async function openPath(flows, path) {
  // The program's reason (a file that is no project) follows what failed.
  const reply = await busy('プロジェクトを開いています…', () => call('open_project', { path }), { cancellable: false })
    .catch((error) => { throw new Error(`プロジェクトを開けません: ${errorText(error)}`); });
  let readOnly = false;
  const lock = await call('acquire_project_lock', { path });
  if (!lock || typeof lock !== 'object') throw new Error('ロックの状態を読み取れませんでした');
  if (!lock.acquired && lockNeedsQuestion(lock.verdict)) {
    const answer = await askLock(lock);
    if (answer === 'cancel') return false;
    if (answer === 'take') {
      const forced = await call('acquire_project_lock', { path, force: true });
      if (!forced.acquired) throw new Error('ロックを外せませんでした（ロックファイルを書けません）');
    } else {
      readOnly = true;
    }
  } else if (!lock.acquired) {
    showResult('ロックファイルを作れませんでした。ほかの人と同時に編集しないよう注意してください', false);
  }
  let copc;
  try {
    copc = await busy('点群を読み込んでいます…', () => openCopc(reply, path), { cancellable: false });
  } catch (error) {
    if (!readOnly && flows.session?.path !== path) await call('release_project_lock', { path }).catch(() => {});
    throw new Error(`点群データを開けません: ${errorText(error)}`);
  }
  const previous = flows.session;
  if (previous && previous.path !== path && !previous.readOnly) await call('release_project_lock', { path: previous.path }).catch(() => {});
  const project = reply.project && typeof reply.project === 'object' && !Array.isArray(reply.project) ? { ...reply.project } : { classes: {}, editLog: [] };
  project.origin = copc.origin;
  flows.session = { path, project, reply, copc, overlay: copc.overlay, readOnly, saved: savedPart(reply.project) };
  flows.show(copc, flows.session);
  if (copc.warning) showResult(copc.warning, false);
  // A new project keeps its origin from the start (tools get the same one); when it cannot
  // be written, the origin stays unsaved and the unsaved-state line says so.
  if (copc.originIsNew && !readOnly) await writeProject(flows).catch(() => {});
  flows.showState();
  return true;
}

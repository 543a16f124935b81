// Import: the point files checked by the conversion tool, its warnings confirmed, the
// project's place asked for, the files converted into it and the new project opened.
import { call, shell } from './bridge.js';
import { busy, showResult } from './dialogs.js';
import { POINT_FILES, PROJECT_FILES, baseName, dirName, projectPath, stem } from './file_paths.js';
import { readCheck, warningQuestion } from './import_check.js';
import { toolFailure } from './messages.js';
import { openPath } from './project_open.js';

// Imports `dropped` files, or those the user picks, into a new project.
export async function importPoints(flows, dropped) {
  if (!(await flows.mayLeave())) return;
  const inputs = dropped ?? await shell('dialog.open', { title: '読み込む点群ファイルを選ぶ', multiple: true, filters: POINT_FILES });
  if (!Array.isArray(inputs) || !inputs.length) return;
  // Refusals and warnings come before the user is asked where the project goes.
  const check = readCheck(await busy('ファイルを確認しています…', () => call('run_import_check', { inputs })));
  if (!check.ok) {
    await shell('dialog.message', { kind: 'error', title: '読み込めません', message: check.errors.join('\n') });
    return;
  }
  if (check.warnings.length && !window.confirm(warningQuestion(check.warnings, check.total))) return;
  const chosen = await shell('dialog.save', {
    title: 'プロジェクトの保存先を選ぶ', filters: PROJECT_FILES, defaultPath: `${dirName(inputs[0])}/${stem(inputs[0])}.pcproj`,
  });
  if (typeof chosen !== 'string' || !chosen) return;
  const path = projectPath(chosen);
  const reply = await busy('読み込んでいます（COPC に変換中）…', () => call('run_import', { inputs, projectPath: path }));
  if (reply?.ok !== true) throw new Error(toolFailure(reply));
  await openPath(flows, path);
  showResult(reply.warning ?? `読み込みました: ${baseName(path)}`, !reply.warning);
}

// Import: the point files checked by the conversion tool, its warnings confirmed, the
// project's place asked for, the files converted into it and the new project opened.
import { call, shell } from './bridge.js';
import { busy, showResult } from './dialogs.js';
import { POINT_FILES, PROJECT_FILES, baseName, dirName, projectPath, stem } from './file_paths.js';
import { toolFailure } from './messages.js';
import { openPath } from './project_open.js';

// Imports `dropped` files, or those the user picks, into a new project.
export async function importPoints(flows, dropped) {
  if (!(await flows.mayLeave())) return;
  const inputs = dropped ?? await shell('dialog.open', { title: '読み込む点群ファイルを選ぶ', multiple: true, filters: POINT_FILES });
  if (!Array.isArray(inputs) || !inputs.length) return;
  const check = await busy('ファイルを確認しています…', () => call('run_import_check', { inputs }));
  if (!check || typeof check !== 'object') throw new Error('確認の結果を読み取れませんでした');
  const errors = Array.isArray(check.errors) ? check.errors.map(String) : [];
  if (check.ok !== true) {
    const reasons = errors.length ? errors : [typeof check.error === 'string' ? check.error : '読み込めないファイルです'];
    await shell('dialog.message', { kind: 'error', title: '読み込めません', message: reasons.join('\n') });
    return;
  }
  const warnings = Array.isArray(check.warnings) ? check.warnings.map(String) : [];
  const total = Number.isSafeInteger(check.total_points) ? `（${check.total_points.toLocaleString('ja-JP')} 点）` : '';
  if (warnings.length && !window.confirm(`注意があります${total}:\n\n${warnings.join('\n')}\n\nこのまま読み込みますか？`)) return;
  const chosen = await shell('dialog.save', {
    title: 'プロジェクトの保存先を選ぶ', filters: PROJECT_FILES, defaultPath: `${dirName(inputs[0])}/${stem(inputs[0])}.pcproj`,
  });
  if (typeof chosen !== 'string' || !chosen) return;
  const path = projectPath(chosen);
  const reply = await busy('読み込んでいます（COPC に変換中）…', () => call('run_import', { inputs, projectPath: path }));
  if (reply?.ok !== true) throw new Error(toolFailure(reply));
  await openPath(flows, path);
  showResult(`読み込みました: ${baseName(path)}`, true);
}

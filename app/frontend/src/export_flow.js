// Export: the points with the edits applied, to a file of the chosen format.
import { call, shell } from './bridge.js';
import { busy, showResult } from './dialogs.js';
import { hasSegOps } from './edit_replay.js';
import { EXPORT_EXTENSIONS, baseName, dirName, stem } from './file_paths.js';
import { MSG_NO_PROJECT, toolFailure } from './messages.js';
import { memberFiles } from './project_save.js';

const $ = (id) => document.getElementById(id);

export async function exportPoints(session) {
  if (!session) {
    showResult(MSG_NO_PROJECT, false);
    return;
  }
  const format = $('expfmt').value;
  const keepDeleted = $('expkeepdeleted').checked;
  const output = await shell('dialog.save', { title: '点群を書き出す', defaultPath: `${dirName(session.path)}/${stem(session.path)}${EXPORT_EXTENSIONS[format]}` });
  if (typeof output !== 'string' || !output) return;
  const result = await busy('書き出しています…', async () => {
    const groups = Array.isArray(session.project.editLog) ? session.project.editLog : [];
    const files = await memberFiles(session, hasSegOps(groups));
    const args = { input: files.copc, output, format, origin: session.copc.origin, groups, keepDeleted };
    if (files.overlay) args.overlay = files.overlay;
    if (files.seg) args.seg = files.seg;
    return call('run_export', args);
  });
  const failure = toolFailure(result);
  if (failure) throw new Error(`書き出せませんでした: ${failure}`);
  const kept = Number.isSafeInteger(result.kept) ? `（${result.kept.toLocaleString('ja-JP')} 点）` : '';
  // Written, but its folder not synced or its class counts missing: the warning says which.
  showResult(result.warning ?? `書き出しました: ${String(result.output ?? baseName(output))}${kept}`, !result.warning);
}

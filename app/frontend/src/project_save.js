// Saving: in place (the project document alone, or the bundle rebuilt when a run left
// an overlay or a segment file the project does not hold yet), and as a new bundle;
// and the members the tools and whole-bundle saves need as plain files.
import { call, shell } from './bridge.js';
import { busy, showResult } from './dialogs.js';
import { PROJECT_FILES, baseName, dirName, projectPath, stem } from './file_paths.js';
import { MSG_NO_PROJECT, errorText, toolFailure } from './messages.js';
import { savedPart } from './unsaved_changes.js';

// The current overlay and segment files as plain files, or null where there is none:
// a run's result, else the project's member (extracting the member would overwrite a
// run's result: both go to the same file). seg: whether the segment file is wanted.
export async function sideFiles(session, seg) {
  const member = (range, command) => (range ? call(command, { path: session.path }) : null);
  return {
    overlay: session.overlayFile ?? await member(session.reply.overlay, 'extract_project_overlay'),
    seg: seg ? session.segFile ?? await member(session.reply.seg, 'extract_project_seg') : null,
  };
}

// Files the tools and whole-bundle saves need: the COPC, overlay and segment file as
// plain files (the segment file when `seg`).
export async function memberFiles(session, seg) {
  const copc = session.reply.source.kind === 'file' ? session.reply.source.path : await call('extract_project_copc', { path: session.path });
  return { copc, ...await sideFiles(session, seg) };
}

// A member range of the program's reply, or null.
const rangeOf = (range) => (Number.isSafeInteger(range?.offset) && Number.isSafeInteger(range?.length)
  ? { offset: range.offset, length: range.length } : null);

// After a save that rebuilt the bundle (`index`: where its members lie now, as the save's
// reply tells it): the COPC, the overlay the points are shown with (the project's own from
// now on) and the piece numbers are read from the bundle, never from a copy a later
// extraction may rewrite.
function followMembers(s, index) {
  if (s.reply.source.kind === 'range' && Number.isSafeInteger(index.copcOffset)) {
    s.copc.source.offset = index.copcOffset;
    s.reply.source.offset = index.copcOffset;
  }
  s.reply.overlay = rangeOf(index.overlay);
  s.reply.seg = rangeOf(index.seg);
  for (const [source, range] of [[s.overlay?.source, s.reply.overlay], [s.segments?.source, s.reply.seg]]) {
    if (source && range) Object.assign(source, { path: s.path, ...range });
  }
  s.copc.overlay = s.overlay;
}

// save_project_edit, or save_project_with_overlay when a run left an overlay or a
// segment file the project does not hold yet; a rebuilt bundle moves its members, and
// the page's reads follow them. A reply with a `warning` is a save too (the bundle is in
// place, its folder not synced): its members are followed all the same.
export async function writeProject(flows) {
  const s = flows.session;
  const project = flows.projectDocument();
  let reply;
  if (s.overlayFile || s.segFile) {
    // The bundle is written anew from the members given: one left out would be lost.
    const { overlay, seg } = await sideFiles(s, true);
    const args = { path: s.path, project };
    if (overlay) args.overlay = overlay;
    if (seg) args.seg = seg;
    reply = await call('save_project_with_overlay', args);
    if (s.overlayFile) flows.onOverlaySaved();
    s.overlayFile = null;
    s.segFile = null;
    followMembers(s, reply.offsets);
  } else {
    reply = await call('save_project_edit', { path: s.path, project });
    if (reply?.fast === false && reply.offsets) followMembers(s, reply.offsets);
  }
  s.saved = savedPart(project);
  return reply;
}

// Saves in place. Gives whether it saved.
export async function saveInPlace(flows) {
  const s = flows.session;
  if (!s) {
    showResult(MSG_NO_PROJECT, false);
    return false;
  }
  if (s.readOnly) {
    await shell('dialog.message', { kind: 'warning', title: '上書き保存できません', message: '読み取り専用で開いています。「別名で保存…」で別のファイルに保存してください。' });
    return false;
  }
  try {
    const reply = await busy('保存しています…', () => writeProject(flows), { cancellable: false });
    flows.showState();
    showResult(reply?.warning ?? `保存しました: ${baseName(s.path)}`, !reply?.warning);
    return true;
  } catch (error) {
    showResult(`保存できませんでした: ${errorText(error)}`, false);
    return false;
  }
}

// Saves the whole project to a new bundle the user names. Gives {path, warning} (what the
// save could not make sure of, or undefined), or null.
export async function saveCopy(flows) {
  const s = flows.session;
  if (!s) {
    showResult(MSG_NO_PROJECT, false);
    return null;
  }
  const chosen = await shell('dialog.save', { title: '別名で保存', filters: PROJECT_FILES, defaultPath: `${dirName(s.path)}/${stem(s.path)}_コピー.pcproj` });
  if (typeof chosen !== 'string' || !chosen) return null;
  const path = projectPath(chosen);
  const reply = await busy('別名で保存しています…', async () => {
    const files = await memberFiles(s, true);
    const args = { path, project: flows.projectDocument(), copc: files.copc };
    if (files.overlay) args.overlay = files.overlay;
    if (files.seg) args.seg = files.seg;
    const saved = await call('save_project_bundle', args);
    if (saved?.ok !== true) throw new Error(toolFailure(saved));
    return saved;
  }, { cancellable: false });
  return { path, warning: reply.warning };
}

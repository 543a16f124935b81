// The file flows of the page: import, open (with the project lock), save, save as,
// export, and the unsaved-changes question before another file opens or the window
// closes. Every long command runs behind the busy dialog; every outcome ends in the
// result bar or a dialog, and a failure leaves the page as it was.
import { call, onShellEvent, shell } from './bridge.js';
import { openCopc } from './copc_project.js';
import { Cancelled, MSG_JOB_RUNNING, askLock, askUnsaved, busy, jobRunning, lockNeedsQuestion, showResult } from './dialogs.js';
import { hasSegOps } from './edit_replay.js';
import { MSG_NO_PROJECT, errorText, toolFailure } from './messages.js';

const $ = (id) => document.getElementById(id);

const POINT_FILES = [{ name: '点群ファイル (LAS / LAZ / E57 / COPC)', extensions: ['las', 'laz', 'e57', 'LAS', 'LAZ', 'E57'] }];
const PROJECT_FILES = [{ name: 'Lumivex プロジェクト (.pcproj)', extensions: ['pcproj'] }];
const EXPORT_EXTENSIONS = { copc: '.copc.laz', las: '.las', laz: '.laz', e57: '.e57' };

const baseName = (path) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;
const stem = (path) => baseName(path).replace(/(\.copc)?\.(las|laz|e57|pcproj)$/i, '');
const dirName = (path) => path.slice(0, Math.max(0, path.lastIndexOf('/')));

function noProject() {
  showResult(MSG_NO_PROJECT, false);
  return false;
}

export class ProjectFlows {
  // show(copc, session): a project is open; onClosed(): none is.
  // onOverlaySaved(): the project now holds the overlay of the last processing run.
  constructor({ show, viewState, onOverlaySaved = () => {} }) {
    this.show = show;
    this.viewState = viewState;
    this.onOverlaySaved = onOverlaySaved;
    // {path, project, reply, copc, readOnly, dirty, overlayFile, segFile}; overlayFile:
    // the processing result that holds the current classes while the project does not
    // yet; segFile: the pieces of a segmentation run that the project does not hold yet.
    this.session = null;
    this.running = false;
  }

  get project() { return this.session?.project ?? null; }

  markDirty() {
    if (!this.session) return;
    this.session.dirty = true;
    this.showState();
  }

  showState() {
    const s = this.session;
    const flag = $('saveflag');
    flag.hidden = !s;
    if (s) {
      flag.className = s.dirty ? 'dirty' : 'clean';
      flag.textContent = s.dirty ? '● 未保存の変更があります' : '✓ 保存済み';
    }
    $('readonlynote').hidden = !s?.readOnly;
    $('savetarget').textContent = s ? `保存先: ${baseName(s.path)}` : '';
    $('savetarget').title = s?.path ?? '';
    document.title = s ? `${baseName(s.path)}${s.readOnly ? '（読み取り専用）' : ''} - Lumivex` : 'Lumivex';
    shell('window.set_title', { title: document.title }).catch(() => {});
  }

  // One flow at a time; a second click while one runs is ignored. A file dropped while
  // a processing run holds the page is refused with a word.
  async guarded(flow) {
    if (this.running) return;
    if (jobRunning()) {
      showResult(MSG_JOB_RUNNING, false);
      return;
    }
    this.running = true;
    try {
      await flow();
    } catch (error) {
      // A cancel is the user's own choice, not a failure.
      showResult(errorText(error), error instanceof Cancelled);
    } finally {
      this.running = false;
    }
  }

  // Whether the user lets the current work go (saving it first when asked to).
  async mayLeave() {
    if (!this.session?.dirty) return true;
    const answer = await askUnsaved();
    if (answer === 'cancel') return false;
    if (answer === 'save') return this.saveNow();
    return true;
  }

  // Imports `dropped` files, or those the user picks.
  importFiles(dropped = null) {
    return this.guarded(async () => {
      if (!(await this.mayLeave())) return;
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
      const projectPath = await shell('dialog.save', {
        title: 'プロジェクトの保存先を選ぶ', filters: PROJECT_FILES, defaultPath: `${dirName(inputs[0])}/${stem(inputs[0])}.pcproj`,
      });
      if (typeof projectPath !== 'string' || !projectPath) return;
      const path = projectPath.toLowerCase().endsWith('.pcproj') ? projectPath : `${projectPath}.pcproj`;
      const reply = await busy('読み込んでいます（COPC に変換中）…', () => call('run_import', { inputs, projectPath: path }));
      if (reply?.ok !== true) throw new Error(toolFailure(reply));
      await this.openPath(path);
      showResult(`読み込みました: ${baseName(path)}`, true);
    });
  }

  openProject(dropped = null) {
    return this.guarded(async () => {
      if (!(await this.mayLeave())) return;
      const path = dropped ?? await shell('dialog.open', { title: 'プロジェクトを開く', filters: PROJECT_FILES });
      if (typeof path !== 'string' || !path) return;
      if (await this.openPath(path)) showResult(`開きました: ${baseName(path)}`, true);
    });
  }

  // Opens the project at `path`, asking about a lock held elsewhere. Gives whether it opened.
  async openPath(path) {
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
      if (!readOnly && this.session?.path !== path) await call('release_project_lock', { path }).catch(() => {});
      throw new Error(`点群データを開けません: ${errorText(error)}`);
    }
    const previous = this.session;
    if (previous && previous.path !== path && !previous.readOnly) await call('release_project_lock', { path: previous.path }).catch(() => {});
    const project = reply.project && typeof reply.project === 'object' && !Array.isArray(reply.project) ? { ...reply.project } : { classes: {}, editLog: [] };
    project.origin = copc.origin;
    this.session = { path, project, reply, copc, readOnly, dirty: false };
    this.show(copc, this.session);
    if (copc.warning) showResult(copc.warning, false);
    // A new project keeps its origin from the start: tools get the same one.
    if (copc.originIsNew && !readOnly) await this.writeProject().catch(() => { this.session.dirty = true; });
    this.showState();
    return true;
  }

  // The document as saved: the page's state and the view.
  projectDocument() {
    return { ...this.session.project, view: this.viewState() };
  }

  // save_project_edit, or save_project_with_overlay when a run left an overlay or a
  // segment file the project does not hold yet; the COPC member may move when the bundle
  // is rebuilt.
  async writeProject() {
    const s = this.session;
    const rewrite = Boolean(s.overlayFile || s.segFile);
    let reply;
    if (rewrite) {
      // The bundle is written anew from the members given: one left out would be lost.
      const { overlay, seg } = await this.sideFiles(true);
      const args = { path: s.path, project: this.projectDocument() };
      if (overlay) args.overlay = overlay;
      if (seg) args.seg = seg;
      reply = await call('save_project_with_overlay', args);
      // Members the bundle holds now (their new places are read when they are extracted).
      if (overlay) s.reply.overlay ??= {};
      if (seg) s.reply.seg ??= {};
      if (s.overlayFile) this.onOverlaySaved();
      s.overlayFile = null;
      s.segFile = null;
    } else {
      reply = await call('save_project_edit', { path: s.path, project: this.projectDocument() });
    }
    // A rebuilt bundle moves its members: later reads follow them.
    const moved = reply?.fast === false ? reply.offsets : null;
    if (moved && s.reply.source.kind === 'range' && Number.isSafeInteger(moved.copcOffset)) {
      s.copc.source.offset = moved.copcOffset;
      if (s.copc.overlaySource && Number.isSafeInteger(moved.overlay?.offset)) s.copc.overlaySource.offset = moved.overlay.offset;
    }
    s.dirty = false;
    return reply;
  }

  // Saves in place. Gives whether it saved.
  async saveNow() {
    const s = this.session;
    if (!s) return noProject();
    if (s.readOnly) {
      await shell('dialog.message', { kind: 'warning', title: '上書き保存できません', message: '読み取り専用で開いています。「別名で保存…」で別のファイルに保存してください。' });
      return false;
    }
    try {
      await busy('保存しています…', () => this.writeProject(), { cancellable: false });
      this.showState();
      showResult(`保存しました: ${baseName(s.path)}`, true);
      return true;
    } catch (error) {
      showResult(`保存できませんでした: ${errorText(error)}`, false);
      return false;
    }
  }

  save() { return this.guarded(() => this.saveNow()); }

  // The current overlay and segment files as plain files, or null where there is none:
  // a run's result, else the project's member (extracting the member would overwrite a
  // run's result: both go to the same file). seg: whether the segment file is wanted.
  async sideFiles(seg) {
    const s = this.session;
    const member = (range, command) => (range ? call(command, { path: s.path }) : null);
    return {
      overlay: s.overlayFile ?? await member(s.reply.overlay, 'extract_project_overlay'),
      seg: seg ? s.segFile ?? await member(s.reply.seg, 'extract_project_seg') : null,
    };
  }

  // Files the tools and whole-bundle saves need: the COPC, overlay and segment file as
  // plain files (the segment file when `seg`).
  async memberFiles(seg) {
    const s = this.session;
    const copc = s.reply.source.kind === 'file' ? s.reply.source.path : await call('extract_project_copc', { path: s.path });
    return { copc, ...await this.sideFiles(seg) };
  }

  saveAs() {
    return this.guarded(async () => {
      const s = this.session;
      if (!s) return noProject();
      const chosen = await shell('dialog.save', { title: '別名で保存', filters: PROJECT_FILES, defaultPath: `${dirName(s.path)}/${stem(s.path)}_コピー.pcproj` });
      if (typeof chosen !== 'string' || !chosen) return;
      const path = chosen.toLowerCase().endsWith('.pcproj') ? chosen : `${chosen}.pcproj`;
      await busy('別名で保存しています…', async () => {
        const files = await this.memberFiles(true);
        const args = { path, project: this.projectDocument(), copc: files.copc };
        if (files.overlay) args.overlay = files.overlay;
        if (files.seg) args.seg = files.seg;
        const reply = await call('save_project_bundle', args);
        if (reply?.ok !== true) throw new Error(toolFailure(reply));
      }, { cancellable: false });
      const view = this.viewState();
      s.dirty = false;
      await this.openPath(path);
      this.session.project.view = view;
      showResult(`別名で保存しました: ${baseName(path)}`, true);
    });
  }

  exportPoints() {
    return this.guarded(async () => {
      const s = this.session;
      if (!s) return noProject();
      const format = $('expfmt').value;
      const keepDeleted = $('expkeepdeleted').checked;
      const output = await shell('dialog.save', { title: '点群を書き出す', defaultPath: `${dirName(s.path)}/${stem(s.path)}${EXPORT_EXTENSIONS[format]}` });
      if (typeof output !== 'string' || !output) return;
      const result = await busy('書き出しています…', async () => {
        const groups = Array.isArray(s.project.editLog) ? s.project.editLog : [];
        const files = await this.memberFiles(hasSegOps(groups));
        const args = { input: files.copc, output, format, origin: s.copc.origin, groups, keepDeleted };
        if (files.overlay) args.overlay = files.overlay;
        if (files.seg) args.seg = files.seg;
        return call('run_export', args);
      });
      const failure = toolFailure(result);
      if (failure) throw new Error(`書き出せませんでした: ${failure}`);
      const kept = Number.isSafeInteger(result.kept) ? `（${result.kept.toLocaleString('ja-JP')} 点）` : '';
      showResult(`書き出しました: ${String(result.output ?? baseName(output))}${kept}`, true);
    });
  }

  // Files dropped on the window: one project opens, point files are imported.
  async listenForDrops() {
    await onShellEvent('drop', ({ paths } = {}) => {
      const files = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : [];
      if (files.length === 1 && files[0].toLowerCase().endsWith('.pcproj')) this.openProject(files[0]);
      else if (files.length && files.every((p) => /\.(las|laz|e57)$/i.test(p))) this.importFiles(files);
      else if (files.length) showResult('開けるのは .pcproj か点群ファイル（LAS / LAZ / E57 / COPC）です', false);
    });
  }

  // The window asks before it closes while there is unsaved work.
  async listenForClose() {
    await onShellEvent('close-requested', async () => {
      if (this.running || jobRunning()) {
        showResult('処理中は閉じられません。「閉じる（処理を中断）」で中断してから閉じてください', false);
        return;
      }
      if (await this.mayLeave()) shell('window.destroy');
    });
  }
}

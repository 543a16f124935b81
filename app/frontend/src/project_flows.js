// The file flows of the page: import (import_flow.js), open with the project lock
// (project_open.js), save and save as (project_save.js), export (export_flow.js), and
// the unsaved-changes question before another file opens or the window closes. This
// holds the open project's session and runs one flow at a time. Every long command runs
// behind the busy dialog; every outcome ends in the result bar or a dialog, and a
// failure leaves the page as it was.
import { onShellEvent, shell } from './bridge.js';
import { Cancelled, MSG_JOB_RUNNING, askUnsaved, jobRunning, showResult } from './dialogs.js';
import { exportPoints } from './export_flow.js';
import { baseName } from './file_paths.js';
import { importPoints } from './import_flow.js';
import { errorText } from './messages.js';
import { openChosen, openPath } from './project_open.js';
import { saveCopy, saveInPlace } from './project_save.js';
import { unsaved } from './unsaved_changes.js';

const $ = (id) => document.getElementById(id);

export class ProjectFlows {
  // show(copc, session): a project is open.
  // onOverlaySaved(): the project now holds the overlay of the last processing run.
  constructor({ show, viewState, onOverlaySaved = () => {} }) {
    this.show = show;
    this.viewState = viewState;
    this.onOverlaySaved = onOverlaySaved;
    // {path, project, reply, copc, overlay, segments, readOnly, saved, overlayFile,
    // segFile}; overlay: the overlay the points are shown with (overlay_reader.js), null
    // for the records' own classes; segments: the piece numbers once prepared
    // (segment_file.js); saved: what the bundle holds of the document (see
    // unsaved_changes.js); overlayFile: the processing result that holds the current
    // classes while the project does not yet; segFile: the pieces of a segmentation run
    // that the project does not hold yet.
    this.session = null;
    this.running = false;
  }

  // After any change of the project (its log, a run, a save): the unsaved-state line and
  // the title follow.
  showState() {
    const s = this.session;
    const flag = $('saveflag');
    flag.hidden = !s;
    if (s) {
      const changed = unsaved(s);
      flag.className = changed ? 'dirty' : 'clean';
      flag.textContent = changed ? '● 未保存の変更があります' : '✓ 保存済み';
    }
    $('readonlynote').hidden = !s?.readOnly;
    $('savetarget').textContent = s ? `保存先: ${baseName(s.path)}` : '';
    $('savetarget').title = s?.path ?? '';
    document.title = s ? `${baseName(s.path)}${s.readOnly ? '（読み取り専用）' : ''} - Lumivex` : 'Lumivex';
    shell('window.set_title', { title: document.title }).catch(() => {});
  }

  // The document as saved: the page's state and the view.
  projectDocument() {
    return { ...this.session.project, view: this.viewState() };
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
    if (!unsaved(this.session)) return true;
    const answer = await askUnsaved();
    if (answer === 'cancel') return false;
    if (answer === 'save') return saveInPlace(this);
    return true;
  }

  importFiles(dropped = null) { return this.guarded(() => importPoints(this, dropped)); }
  openProject(dropped = null) { return this.guarded(() => openChosen(this, dropped)); }
  save() { return this.guarded(() => saveInPlace(this)); }

  // Save as, then work goes on in the copy, seen as it was.
  saveAs() {
    return this.guarded(async () => {
      const view = this.viewState();
      const saved = await saveCopy(this);
      if (!saved) return;
      await openPath(this, saved.path);
      this.session.project.view = view;
      showResult(saved.warning ?? `別名で保存しました: ${baseName(saved.path)}`, !saved.warning);
    });
  }

  exportPoints() { return this.guarded(() => exportPoints(this.session)); }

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

// The "編集" tab: the selection tools (selection_tools.js), invert and clear, the
// selection filters and the clip box (clip_box_tool.js), classify, delete, undo, the
// edit counter and the class locks. The edits are shown on the loaded nodes by
// edited_nodes.js. The selection follows the classes hidden or locked and the clip box
// (followScope): what it counts and what a classify changes is what the user sees. The
// counter counts the selection over the whole cloud, drawn or not (selection_census.js).
import { showResult, withdrawResult } from './dialogs.js';
import { ClipBoxTool } from './clip_box_tool.js';
import { EditSession, editLogOf } from './edit_session.js';
import { EditedNodes } from './edited_nodes.js';
import { errorText } from './messages.js';
import { pieceOf } from './segment_file.js';
import { SelectionCensus, selectionText, selectsSome } from './selection_census.js';
import { SelectionTools } from './selection_tools.js';
import { depthBand, depthRange, intensityRange } from './selection_filters.js';

const $ = (id) => document.getElementById(id);
const fmt = (n) => n.toLocaleString('ja-JP');
// Past these, the counter and the bake hint turn amber: replaying the log gets heavy.
const HEAVY_EDITS = 30;
const BAKE_ROW_EDITS = 1;
// The counter follows a count in progress at most this often.
const COUNT_REFRESH_MS = 150;

export class EditPanel {
  // onLog(): the log changed (the project document and the unsaved state follow);
  // banner(mode): the tool now on ({icon, text}) or none.
  constructor({ viewer, classes, onLog, banner = () => {} }) {
    Object.assign(this, { viewer, classes, onLog });
    this.session = null;
    this.refusal = null; // the last refusal shown, until a change succeeds
    this.copc = null;
    this.nodes = new EditedNodes(viewer, { onError: (message) => showResult(`編集を表示できません: ${message}`, false) });
    this.census = new SelectionCensus({
      count: (node) => this.nodes.countSelected(node),
      loaded: (node) => this.nodes.loadedSelected(node),
      source: () => viewer.store,
      onChange: () => this.refreshSoon(),
    });
    this.refreshTimer = 0;
    this.clipTool = new ClipBoxTool({ viewer, onChanged: () => this.followScope() });
    this.tools = new SelectionTools({
      viewer, banner,
      ready: () => Boolean(this.session),
      blocked: () => this.clipTool.dragging,
      onLasso: (path, subtract) => this.act(() => {
        this.session.lasso(path, this.camera(), { subtract, filters: this.filters() });
        this.updateSelection();
      }),
      onPiece: (x, y, subtract) => this.pickPiece(x, y, subtract),
    });
    this.wire();
    this.refresh();
  }

  // A project opened: its log and origin; nothing selected.
  open(copc, project, readOnly) {
    this.copc = copc;
    this.session = new EditSession({ origin: copc.origin, editLog: editLogOf(project), readOnly });
    this.nodes.open(copc, this.session);
    this.census.open(copc.tree, Math.max(...copc.header.scale));
    this.clipTool.open(copc);
    this.session.setScope(this.scope());
    this.setMode(null);
    this.refresh();
  }

  prepareNode(node, columns) { this.nodes.prepareNode(node, columns); }
  // The selection as counted now: over the whole cloud ({selected, final, failed, share},
  // selection_census.js) and among the drawn points (drawn).
  selection() { return { ...this.census.state(this.session), drawn: this.nodes.selectedCount }; }
  get mode() { return this.tools.mode; }
  setMode(mode) { this.tools.setMode(mode); }
  get capturing() { return this.tools.capturing; }
  draw(ctx) { this.tools.draw(ctx); }

  // After the selection changed: masks and counts of every loaded node.
  updateSelection() {
    this.nodes.showSelection();
    this.viewer.redraw();
    this.refresh();
  }

  // After the log changed: the classes of every loaded node, then the selection that
  // follows counts the nodes again.
  updateClasses(added) {
    this.nodes.showClasses(added);
    this.onLog();
    this.updateSelection();
  }

  // What keeps points out of a selection now: the classes hidden or locked, and the clip
  // box when it is on.
  scope() {
    const f = { excludeClasses: this.classes.unselectable() };
    const clip = this.clipTool.filter();
    if (clip) f.clip = clip;
    return f;
  }

  // A class hidden, shown, locked or unlocked, or the clip box moved or switched: the
  // selection keeps to what can now be seen and selected.
  followScope() {
    this.act(() => {
      if (this.session?.setScope(this.scope()) && this.session.hasSelection) this.updateSelection();
      else this.refresh();
    });
  }

  // The filters switched on now, as operation keys; the classes left out are recorded in
  // the operation, so the log replays alike whatever is shown later.
  filters() {
    const f = this.scope();
    const cam = this.camera();
    if ($('bandon').checked) {
      const { dmin, dmax } = depthRange(cam.view, this.copc.box.min, this.copc.box.max);
      f.band = depthBand(Number($('bandnear').value), Number($('bandfar').value), dmin, dmax);
    }
    if ($('intbandon').checked) {
      f.intensity = intensityRange(Number($('intbandmin').value), Number($('intbandmax').value), this.viewer.store?.intensityMax || 65535);
    }
    return f;
  }

  // The camera of this moment: view and projection matrices, viewport in CSS pixels.
  camera() {
    const cam = this.viewer.camera;
    cam.updateMatrixWorld();
    return {
      view: Array.from(cam.matrixWorldInverse.elements), proj: Array.from(cam.projectionMatrix.elements),
      width: this.viewer.canvas.clientWidth, height: this.viewer.canvas.clientHeight,
    };
  }

  // Runs one change of the edit state; a refusal is shown and changes nothing, and goes
  // from the result bar once a change succeeds (a lasso drawn again, say).
  act(change) {
    if (!this.session) return;
    try {
      change();
      if (this.refusal) withdrawResult(this.refusal);
      this.refusal = null;
    } catch (error) {
      this.refusal = errorText(error);
      showResult(this.refusal, false);
    }
  }

  // Piece numbers for every loaded node (segments: from openSegments), before piece selection.
  async loadSegments(segments) {
    await Promise.all([...this.nodes.entries()].map(async (entry) => {
      if (!entry.columns.seg) entry.columns.seg = await segments.read(entry.node.start, entry.columns.count);
    }));
  }

  // A click in piece mode: the piece of the point under the cursor joins the selection.
  pickPiece(x, y, subtract) {
    this.act(() => {
      const hit = this.viewer.pick(x, y, (code) => this.classes.shown(code));
      if (!hit) throw new Error('カーソルの下に点がありません');
      const seg = hit.cloud.ref.columns.seg;
      if (!seg) throw new Error('塊の情報を読み込み中です。少し待ってからもう一度選んでください');
      this.session.piece(pieceOf(seg[hit.index]), { subtract, filters: this.filters() });
      this.updateSelection();
    });
  }

  classify(target) {
    this.act(() => {
      if (this.session.hasSelection && !selectsSome(this.selection())) throw new Error('選択した点がありません');
      this.session.classify(target);
      this.updateClasses(true);
      showResult(target === 64 ? '選択した点を削除しました' : `選択した点を ${target} に分類しました`, true);
    });
  }

  undo() {
    this.act(() => {
      this.session.undo();
      this.updateClasses(false);
      showResult('分類/削除を1つ戻しました', true);
    });
  }

  refresh() {
    const s = this.session;
    const edits = s?.editCount ?? 0;
    $('editinfo').classList.toggle('heavy', edits >= HEAVY_EDITS);
    $('undo').disabled = !s?.canUndo;
    // What cannot act now shows it: nothing open, nothing selected (a count still going
    // on may yet find points: classify and delete stay on meanwhile).
    for (const id of ['lasso', 'erase', 'segsel', 'invert']) $(id).disabled = !s;
    $('selclr').disabled = !s?.hasSelection;
    const selection = this.selection();
    this.shown = selection; // the selection as the counter now shows it
    for (const id of ['assign', 'del']) $(id).disabled = !selectsSome(selection);
    $('editinfo').textContent = `${selectionText(selection)} / 編集 ${fmt(edits)} 件`;
    $('bakerow').hidden = edits < BAKE_ROW_EDITS;
    $('bake').disabled = !edits || Boolean(s?.readOnly);
    $('bakehint').classList.toggle('bakewarn', edits >= HEAVY_EDITS);
    this.clipTool.showStep();
  }

  // A count in progress moved on: the counter follows soon.
  refreshSoon() {
    if (this.refreshTimer) return;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = 0;
      this.refresh();
    }, COUNT_REFRESH_MS);
  }

  wire() {
    $('lasso').addEventListener('click', () => this.tools.toggle('lasso'));
    $('erase').addEventListener('click', () => this.tools.toggle('erase'));
    $('invert').addEventListener('click', () => this.act(() => { this.session.invert({ filters: this.filters() }); this.updateSelection(); }));
    $('selclr').addEventListener('click', () => this.act(() => { this.session.clearSelection(); this.updateSelection(); }));
    $('assign').addEventListener('click', () => this.classify(Number($('assignsel').value)));
    $('del').addEventListener('click', () => this.classify(64));
    $('undo').addEventListener('click', () => this.undo());
    // Ctrl+Z undoes; with Shift (redo elsewhere) it does nothing: the log has no redo.
    window.addEventListener('keydown', (e) => {
      const typing = e.target instanceof HTMLInputElement && e.target.type !== 'checkbox' && e.target.type !== 'range';
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.code === 'KeyZ' && !typing) {
        e.preventDefault();
        this.undo();
      } else if (e.code === 'Space' && !typing) {
        this.clipTool.holdSpace(e, true);
      } else if (e.key === 'Escape') {
        this.tools.escape();
      }
    });
  }
}

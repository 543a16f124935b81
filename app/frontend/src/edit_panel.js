// The "編集" tab on the viewer: lasso and erase (Alt for the opposite), invert, clear,
// the selection filters and the clip box with its gizmo and pad, classify, delete, undo,
// the edit counter and the class locks. Every loaded node keeps its base classes (overlay
// or records); the edit log is replayed over them, and the selection drawn from the
// selection's operations, so nodes loaded later show the same edits.
import * as THREE from 'three';
import { TransformControls } from 'three/addons/controls/TransformControls.js';
import { showResult } from './dialogs.js';
import { EditSession, editLogOf } from './edit_session.js';
import { errorText } from './messages.js';
import { NodeEdits } from './node_edits.js';
import { pieceOf } from './segment_file.js';
import { ClipBox, depthBand, depthRange, intensityRange } from './selection_filters.js';

const $ = (id) => document.getElementById(id);
const fmt = (n) => n.toLocaleString('ja-JP');
// Past these, the counter and the bake hint turn amber: replaying the log gets heavy.
const HEAVY_EDITS = 30;
const BAKE_ROW_EDITS = 1;
const PAD_REPEAT_MS = 120;
// The mode banner of each selection tool.
const MODE_BANNERS = {
  lasso: '囲んで選択: 左ドラッグで囲んだ点が選択に加わります（Alt を押しながらで外す）',
  erase: '選択解除: 左ドラッグで囲んだ点が選択から外れます（Alt を押しながらで加える）',
  piece: '塊を選ぶ: クリックした塊が選択に加わります（Alt+クリックで外す）',
};

export class EditPanel {
  // onLog(): the log changed (the project document and the unsaved state follow);
  // banner(mode): the tool now on ({icon, text}) or none.
  constructor({ viewer, classes, onLog, banner = () => {} }) {
    Object.assign(this, { viewer, classes, onLog, banner });
    this.session = null;
    this.copc = null;
    this.mode = null; // 'lasso' | 'erase' | 'piece' | null
    this.path = null; // lasso being drawn: [[x, y], ...] in CSS pixels
    this.alt = false;
    this.spaceHeld = false;
    this.clip = null;
    this.nodes = new NodeEdits({ viewer, session: () => this.session, onError: (message) => showResult(`編集を表示できません: ${message}`, false) });
    this.wire();
    this.refresh();
  }

  // A project opened: its log and origin; nothing selected.
  open(copc, project, readOnly) {
    this.copc = copc;
    this.session = new EditSession({ origin: copc.origin, editLog: editLogOf(project), readOnly });
    this.clip = new ClipBox(copc.box);
    this.setMode(null);
    this.syncClip();
    this.refresh();
  }

  // A node arrives with the edits applied by a worker (node_edits.js).
  prepareNode(node, columns) {
    this.nodes.arrived(columns);
  }

  *entries() {
    if (this.viewer.store) yield* this.viewer.store.cache.values();
  }

  // Selected points among those drawn now (nodes that arrive later count once they do).
  get selectedCount() { return this.viewer.store?.drawnTally().selected ?? 0; }

  // After the selection changed: masks and counts of every loaded node.
  updateSelection() {
    this.nodes.updateSelection();
    this.viewer.redraw();
    this.refresh();
  }

  // After the log changed: the loaded nodes follow, then the project document.
  updateClasses(added) {
    this.nodes.updateClasses(added);
    this.onLog();
    this.viewer.redraw();
    this.refresh();
  }

  // The filters switched on now, as operation keys.
  filters() {
    const f = { excludeClasses: [...this.classes.locked] };
    const cam = this.camera();
    if ($('bandon').checked) {
      const { dmin, dmax } = depthRange(cam.view, this.copc.box.min, this.copc.box.max);
      f.band = depthBand(Number($('bandnear').value), Number($('bandfar').value), dmin, dmax);
    }
    if ($('intbandon').checked) {
      f.intensity = intensityRange(Number($('intbandmin').value), Number($('intbandmax').value), this.viewer.store?.intensityMax || 65535);
    }
    if ($('clipon').checked) f.clip = this.clip.matrix();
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

  // Runs one change of the edit state; a refusal is shown and changes nothing.
  act(change) {
    if (!this.session) return;
    try {
      change();
    } catch (error) {
      showResult(errorText(error), false);
    }
  }

  setMode(mode) {
    if (mode !== this.mode) this.banner(mode ? { icon: '✏️', text: MODE_BANNERS[mode] } : null);
    this.mode = mode;
    this.path = null;
    $('lasso').classList.toggle('active', mode === 'lasso');
    $('erase').classList.toggle('active', mode === 'erase');
    $('segsel').classList.toggle('active', mode === 'piece');
    this.viewer.redraw();
  }

  // Whether the left button draws a lasso (and so does not rotate).
  get capturing() { return this.mode === 'lasso' || this.mode === 'erase'; }

  finishLasso() {
    const path = this.path;
    this.path = null;
    this.viewer.redraw();
    this.act(() => {
      this.session.lasso(path, this.camera(), { subtract: (this.mode === 'erase') !== this.alt, filters: this.filters() });
      this.updateSelection();
    });
  }

  // Piece numbers for every loaded node (segments: from openSegments), before piece selection.
  async loadSegments(segments) {
    await Promise.all([...this.entries()].map(async (entry) => {
      if (!entry.columns.seg) entry.columns.seg = await segments.read(entry.node.start, entry.columns.count);
    }));
  }

  // A click in piece mode: the piece of the point under the cursor joins the selection.
  pickPiece(x, y) {
    this.act(() => {
      const hit = this.viewer.pick(x, y, (code) => this.classes.shown(code));
      if (!hit) throw new Error('カーソルの下に点がありません');
      const seg = hit.cloud.ref.columns.seg;
      if (!seg) throw new Error('塊の情報を読み込み中です。少し待ってからもう一度選んでください');
      this.session.piece(pieceOf(seg[hit.index]), { subtract: this.alt, filters: this.filters() });
      this.updateSelection();
    });
  }

  classify(target) {
    this.act(() => {
      if (!this.selectedCount && this.session.hasSelection) throw new Error('選択した点がありません');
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
    // What cannot act now shows it: nothing open, nothing selected among the drawn points.
    for (const id of ['lasso', 'erase', 'segsel', 'invert']) $(id).disabled = !s;
    $('selclr').disabled = !s?.hasSelection;
    const selected = this.selectedCount;
    for (const id of ['assign', 'del']) $(id).disabled = !selected;
    $('editinfo').textContent = `選択 ${fmt(selected)} 点 / 編集 ${fmt(edits)} 件`;
    $('bakerow').hidden = edits < BAKE_ROW_EDITS;
    $('bake').disabled = !edits || Boolean(s?.readOnly);
    $('bakehint').classList.toggle('bakewarn', edits >= HEAVY_EDITS);
    $('bpstep').textContent = this.clip?.stepText() ?? '送り –';
  }

  // The lasso line and the clip box's edges on the 2D overlay.
  draw(ctx) {
    if (this.path?.length) {
      ctx.save();
      ctx.strokeStyle = (this.mode === 'erase') !== this.alt ? '#e57368' : '#ffd84d';
      ctx.setLineDash([5, 4]);
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      this.path.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      ctx.closePath();
      ctx.stroke();
      ctx.restore();
    }
  }

  // The clip box as a wireframe the gizmo moves, turns and scales.
  syncClip() {
    const on = $('clipon').checked && this.copc;
    if (!this.boxMesh) {
      this.boxMesh = new THREE.LineSegments(new THREE.EdgesGeometry(new THREE.BoxGeometry(1, 1, 1)), new THREE.LineBasicMaterial({ color: 0x4fc3f7 }));
      this.viewer.scene.add(this.boxMesh);
      this.gizmo = new TransformControls(this.viewer.camera, this.viewer.canvas);
      this.gizmo.attach(this.boxMesh);
      this.viewer.handles.add(this.gizmo.getHelper());
      this.gizmo.addEventListener('dragging-changed', (e) => {
        this.viewer.navigation.controls.enabled = !e.value;
        if (!e.value) this.act(() => this.updateSelection());
      });
      this.gizmo.addEventListener('objectChange', () => {
        const m = this.boxMesh;
        this.clip.set({ center: m.position.toArray(), size: m.scale.toArray(), rotation: m.quaternion.toArray() });
        this.viewer.uniforms.clipOn.value = this.clip.usable;
        if (this.clip.usable) this.viewer.uniforms.clipMatrix.value.fromArray(this.clip.matrix());
        this.viewer.redraw();
      });
    }
    this.boxMesh.visible = Boolean(on);
    const uniforms = this.viewer.uniforms;
    uniforms.clipOn.value = Boolean(on) && this.clip.usable;
    if (uniforms.clipOn.value) uniforms.clipMatrix.value.fromArray(this.clip.matrix());
    this.gizmo.enabled = Boolean(on) && !this.spaceHeld;
    this.gizmo.getHelper().visible = Boolean(on) && !this.spaceHeld;
    this.gizmo.camera = this.viewer.camera;
    if (this.clip) {
      this.boxMesh.position.fromArray(this.clip.center);
      this.boxMesh.scale.fromArray(this.clip.size.map((s) => s || 1e-9));
      this.boxMesh.quaternion.fromArray(this.clip.rotation);
      this.gizmo.setMode(this.clip.mode);
    }
    this.viewer.redraw();
  }

  viewDirection() {
    return this.viewer.camera.getWorldDirection(new THREE.Vector3()).toArray();
  }

  padAction(act) {
    if (!this.clip) return;
    act();
    this.syncClip();
    this.refresh();
  }

  wire() {
    $('lasso').addEventListener('click', () => this.setMode(this.mode === 'lasso' ? null : 'lasso'));
    $('erase').addEventListener('click', () => this.setMode(this.mode === 'erase' ? null : 'erase'));
    $('invert').addEventListener('click', () => this.act(() => { this.session.invert({ filters: this.filters() }); this.updateSelection(); }));
    $('selclr').addEventListener('click', () => this.act(() => { this.session.clearSelection(); this.updateSelection(); }));
    $('assign').addEventListener('click', () => this.classify(Number($('assignsel').value)));
    $('del').addEventListener('click', () => this.classify(64));
    $('undo').addEventListener('click', () => this.undo());
    $('clipon').addEventListener('change', () => this.syncClip());
    $('clipreset').addEventListener('click', () => this.padAction(() => this.clip.reset(this.copc.box)));
    for (const button of document.querySelectorAll('[data-clipmode]')) {
      button.addEventListener('click', () => this.padAction(() => {
        this.clip.setMode(button.dataset.clipmode);
        for (const other of document.querySelectorAll('[data-clipmode]')) other.classList.toggle('active', other === button);
      }));
    }
    // The pad's send buttons repeat while held.
    const repeat = (id, act) => {
      let timer = 0;
      const stop = () => clearInterval(timer);
      $(id).addEventListener('pointerdown', () => {
        this.padAction(act);
        timer = setInterval(() => this.padAction(act), PAD_REPEAT_MS);
      });
      for (const type of ['pointerup', 'pointerleave', 'pointercancel']) $(id).addEventListener(type, stop);
    };
    repeat('bpfwd', () => this.clip.send(1, this.viewDirection()));
    repeat('bpback', () => this.clip.send(-1, this.viewDirection()));
    $('bpthin').addEventListener('click', () => this.padAction(() => this.clip.thickness(0.5, this.viewDirection())));
    $('bpthick').addEventListener('click', () => this.padAction(() => this.clip.thickness(2, this.viewDirection())));
    $('boxpadtog').addEventListener('click', () => {
      const rows = [...$('boxpad').children].slice(1);
      const fold = !rows[0].hidden;
      for (const row of rows) row.hidden = fold;
      $('boxpadtog').textContent = fold ? '+' : '–';
      $('boxpadtog').title = fold ? '開く' : '折りたたむ';
    });

    const canvas = this.viewer.canvas;
    canvas.addEventListener('pointerdown', (e) => {
      if (this.mode === 'piece' && e.button === 0 && !e.ctrlKey) {
        this.alt = e.altKey;
        this.pieceClick = { x: e.clientX, y: e.clientY };
        return;
      }
      if ((this.mode !== 'lasso' && this.mode !== 'erase') || e.button !== 0 || e.ctrlKey || !this.session || this.gizmo?.dragging) return;
      this.alt = e.altKey;
      this.path = [[e.offsetX, e.offsetY]];
      canvas.setPointerCapture(e.pointerId);
    });
    canvas.addEventListener('pointermove', (e) => {
      if (!this.path) return;
      this.alt = e.altKey;
      // Moves the engine merged into one event still trace the lasso.
      for (const m of e.getCoalescedEvents?.() ?? [e]) {
        const [lx, ly] = this.path.at(-1);
        if (Math.hypot(m.offsetX - lx, m.offsetY - ly) >= 2) this.path.push([m.offsetX, m.offsetY]);
      }
      this.viewer.redraw();
    });
    canvas.addEventListener('pointerup', (e) => {
      if (this.path) this.finishLasso();
      const click = this.pieceClick;
      this.pieceClick = null;
      if (click && Math.hypot(e.clientX - click.x, e.clientY - click.y) <= 4) this.pickPiece(e.clientX, e.clientY);
    });

    window.addEventListener('keydown', (e) => {
      if (e.key === 'Alt') { this.alt = true; this.viewer.redraw(); }
      const typing = e.target instanceof HTMLInputElement && e.target.type !== 'checkbox' && e.target.type !== 'range';
      if ((e.ctrlKey || e.metaKey) && e.code === 'KeyZ' && !typing) {
        e.preventDefault();
        this.undo();
      } else if (e.code === 'Space' && !typing) {
        this.holdSpace(e, true);
      } else if (e.key === 'Escape') {
        if (this.path) { this.path = null; this.viewer.redraw(); } else this.setMode(null);
      }
    });
    window.addEventListener('keyup', (e) => {
      if (e.key === 'Alt') { this.alt = false; this.viewer.redraw(); }
      if (e.code === 'Space' && this.spaceHeld) this.holdSpace(e, false);
    });
    // A key let go in another window never comes back up here.
    window.addEventListener('blur', () => {
      this.alt = false;
      if (this.spaceHeld) { this.spaceHeld = false; this.syncClip(); }
    });
  }

  // Space held hides the clip box's handle. While the box is on, Space does nothing else,
  // its repeats included: it neither scrolls a panel nor presses the focused button or
  // check box (which would switch the box off as the key comes up).
  holdSpace(event, down) {
    if ($('clipon').checked) event.preventDefault();
    if (this.spaceHeld === down) return;
    this.spaceHeld = down;
    this.syncClip();
  }
}

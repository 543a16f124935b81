// The clip box on the view: a wireframe box the gizmo moves, turns and scales, the
// shader's clip uniforms, the box pad's buttons (repeating while held), and Space held
// to hide the gizmo. The box itself (selection_filters.js) is what the selections take.
import * as THREE from 'three';
import { TransformControls } from 'three/addons/controls/TransformControls.js';
import { pointSpacing } from './point_density.js';
import { ClipBox, clipLeastSize, pointsBox } from './selection_filters.js';

const $ = (id) => document.getElementById(id);
const PAD_REPEAT_MS = 120;

export class ClipBoxTool {
  // onChanged(): the box was let go by the gizmo, moved by the pad, reset or switched on or
  // off (the selection follows it).
  constructor({ viewer, onChanged }) {
    Object.assign(this, { viewer, onChanged });
    this.clip = null;
    this.spaceHeld = false;
    this.wire();
  }

  // A project opened (copc_project.js): the box over its points, where "リセット" takes it back.
  open(copc) {
    this.home = pointsBox(copc.box, copc.header.scale);
    this.clip = new ClipBox(this.home, clipLeastSize(pointSpacing(copc.density), copc.box));
    this.sync();
  }

  get on() { return $('clipon').checked && Boolean(this.clip); }

  // The box's matrix for a selection, when the box is on.
  filter() { return $('clipon').checked ? this.clip.matrix() : null; }

  get handleShown() { return Boolean(this.gizmo?.getHelper().visible); }
  get handleMode() { return this.gizmo?.getMode() ?? null; }
  get dragging() { return Boolean(this.gizmo?.dragging); }

  // The wireframe, the gizmo and the shader follow the box and the check box.
  sync() {
    const on = this.on;
    if (!this.boxMesh) {
      this.boxMesh = new THREE.LineSegments(new THREE.EdgesGeometry(new THREE.BoxGeometry(1, 1, 1)), new THREE.LineBasicMaterial({ color: 0x4fc3f7 }));
      this.viewer.scene.add(this.boxMesh);
      this.gizmo = new TransformControls(this.viewer.camera, this.viewer.canvas);
      this.gizmo.attach(this.boxMesh);
      this.viewer.handles.add(this.gizmo.getHelper());
      this.gizmo.addEventListener('dragging-changed', (e) => {
        this.viewer.navigation.controls.enabled = !e.value;
        if (!e.value) this.onChanged();
      });
      this.gizmo.addEventListener('objectChange', () => {
        const m = this.boxMesh;
        this.clip.set({ center: m.position.toArray(), size: m.scale.toArray(), rotation: m.quaternion.toArray() });
        // The frame shows the box as kept: at its least size, never inside out.
        m.scale.fromArray(this.clip.size);
        this.viewer.uniforms.clipOn.value = this.clip.usable;
        if (this.clip.usable) this.viewer.uniforms.clipMatrix.value.fromArray(this.clip.matrix());
        this.viewer.redraw();
      });
    }
    this.boxMesh.visible = on;
    const uniforms = this.viewer.uniforms;
    uniforms.clipOn.value = on && this.clip.usable;
    if (uniforms.clipOn.value) uniforms.clipMatrix.value.fromArray(this.clip.matrix());
    this.gizmo.enabled = on && !this.spaceHeld;
    this.gizmo.getHelper().visible = on && !this.spaceHeld;
    this.gizmo.camera = this.viewer.camera;
    if (this.clip) {
      this.boxMesh.position.fromArray(this.clip.center);
      this.boxMesh.scale.fromArray(this.clip.size.map((s) => s || 1e-9));
      this.boxMesh.quaternion.fromArray(this.clip.rotation);
      // The handle and the mode buttons show the box's mode (a new project's box starts in 移動).
      this.gizmo.setMode(this.clip.mode);
      for (const button of document.querySelectorAll('[data-clipmode]')) button.classList.toggle('active', button.dataset.clipmode === this.clip.mode);
    }
    this.showStep();
    this.viewer.redraw();
    this.onChanged();
  }

  showStep() { $('bpstep').textContent = this.clip?.stepText() ?? '送り –'; }

  viewDirection() {
    return this.viewer.camera.getWorldDirection(new THREE.Vector3()).toArray();
  }

  padAction(change) {
    if (!this.clip) return;
    change();
    this.sync();
  }

  wire() {
    $('clipon').addEventListener('change', () => this.sync());
    $('clipreset').addEventListener('click', () => this.padAction(() => this.clip.reset(this.home)));
    for (const button of document.querySelectorAll('[data-clipmode]')) {
      button.addEventListener('click', () => this.padAction(() => this.clip.setMode(button.dataset.clipmode)));
    }
    // The pad's send buttons repeat while held.
    const repeat = (id, change) => {
      let timer = 0;
      const stop = () => clearInterval(timer);
      $(id).addEventListener('pointerdown', () => {
        this.padAction(change);
        timer = setInterval(() => this.padAction(change), PAD_REPEAT_MS);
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
    window.addEventListener('keyup', (e) => {
      if (e.code === 'Space' && this.spaceHeld) this.holdSpace(e, false);
    });
    // A key let go in another window never comes back up here.
    window.addEventListener('blur', () => {
      if (this.spaceHeld) { this.spaceHeld = false; this.sync(); }
    });
  }

  // Space held hides the clip box's handle. While the box is on, Space does nothing else,
  // its repeats included: it neither scrolls a panel nor presses the focused button or
  // check box (which would switch the box off as the key comes up).
  holdSpace(event, down) {
    if ($('clipon').checked) event.preventDefault();
    if (this.spaceHeld === down) return;
    this.spaceHeld = down;
    this.sync();
  }
}

// The 3D view: renderer, cameras, navigation, eye-dome lighting and the draw loop.
// Each frame that the view changed, the nodes to draw are chosen afresh within the
// point budget; missing ones are loaded in the background and drawn as they arrive.
import * as THREE from 'three';
import { EdlPass } from './edl_pass.js';
import { Navigation } from './navigation.js';
import { NodeLoader } from './node_loader.js';
import { selectNodes } from './node_selection.js';
import { pickPoint } from './picking.js';
import { sharedUniforms } from './point_material.js';
import { PointStore } from './point_store.js';
import { rampPixels } from './colour_tables.js';

THREE.ColorManagement.enabled = false;

// "表示品質" 20..400 -> points drawn at most.
export const pointBudget = (quality) => quality * 10_000;
// Decoded points kept beyond those drawn, for moving back without reloading.
export const cacheBound = (budget) => Math.round(budget * 1.5);

export class Viewer {
  // prepareNode(node, columns): a node's columns before they are drawn. nodeEdits (set
  // before a project opens): the edits the workers apply to the nodes (edited_nodes.js).
  constructor(canvas, { classPixels, leftButtonFree, onFrame = () => {}, onFailed = () => {}, prepareNode = () => {} }) {
    this.canvas = canvas;
    this.prepareNode = prepareNode;
    this.onFrame = onFrame;
    this.onFailed = onFailed;
    // The drawing stays after it is shown, so the window's snapshot is the current picture.
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: false, powerPreference: 'high-performance', preserveDrawingBuffer: true });
    this.renderer.outputColorSpace = THREE.LinearSRGBColorSpace;
    this.renderer.autoClear = true;
    this.scene = new THREE.Scene();
    // Tool handles, drawn over the shaded points: the eye-dome pass keeps only pixels
    // with a depth, and handles write none.
    this.handles = new THREE.Scene();
    this.uniforms = sharedUniforms(rampPixels(0), classPixels);
    this.perspective = new THREE.PerspectiveCamera(60, 1, 0.1, 1000);
    this.ortho = new THREE.OrthographicCamera(-1, 1, 1, -1, -1000, 1000);
    this.camera = this.perspective;
    this.navigation = new Navigation(canvas, this.camera, () => this.changed(), leftButtonFree);
    this.edl = new EdlPass();
    this.display = { edl: true, edlStrength: 1, background: new THREE.Color(26 / 255, 26 / 255, 26 / 255), quality: 320 };
    this.budget = pointBudget(320);
    this.copc = null;
    this.dirty = true;
    this.lastFrame = performance.now();
    this.lastDraw = -Infinity;
    this.timings = {};
    // Called once when the open project first shows its whole point budget.
    this.onceSettled = [];
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
    requestAnimationFrame((t) => this.frame(t));
  }

  // Nodes arrived or went: drawn again soon.
  changed() { this.dirty = true; }

  // The user changed something: drawn again at the next frame.
  redraw() {
    this.version = (this.version ?? 0) + 1;
    this.dirty = true;
  }

  // Camera pose and projection as text: whether the view moved since the last draw.
  viewKey() {
    const c = this.camera;
    return `${c.position.toArray()}|${c.quaternion.toArray()}|${c.zoom}|${c.isOrthographicCamera}|${this.version}`;
  }

  resize() {
    const width = Math.max(1, this.canvas.clientWidth);
    const height = Math.max(1, this.canvas.clientHeight);
    const ratio = this.display.quality >= 400 ? window.devicePixelRatio || 1 : 1;
    this.renderer.setPixelRatio(ratio);
    this.renderer.setSize(width, height, false);
    this.edl.setSize(width * ratio, height * ratio);
    this.uniforms.pixelRatio.value = ratio;
    this.perspective.aspect = width / height;
    this.perspective.updateProjectionMatrix();
    if (this.copc) this.navigation.fitOrtho(this.orthoRadius());
    this.redraw();
  }

  // copc: {header, tree, readRange, origin, box: {min, max} relative to origin}.
  open(copc, overlay, pool) {
    this.close();
    this.wanted = [];
    this.copc = copc;
    this.pool = pool;
    this.store = new PointStore({ scene: this.scene, uniforms: this.uniforms, spacing: copc.header.spacing || 1, maxPoints: cacheBound(this.budget) });
    this.loader = new NodeLoader({
      copc, overlay, pool,
      onLoaded: (node, columns) => this.loaded(node, columns),
      onFailed: (node, error) => { this.onFailed(node, error); this.changed(); },
      concurrency: 2 * pool.clients.length,
      edits: this.nodeEdits ?? null,
    });
    const size = new THREE.Vector3(...copc.box.max).sub(new THREE.Vector3(...copc.box.min)).length() || 1;
    this.sceneSize = size;
    this.perspective.near = size / 10_000;
    this.perspective.far = size * 20;
    this.perspective.updateProjectionMatrix();
    this.ortho.near = -size * 20;
    this.ortho.far = size * 20;
    this.navigation.view('fit', copc.box);
    this.timings = { opened: performance.now() };
    this.redraw();
  }

  // Gives the buffers the nodes held (PointStore.clear).
  close() {
    this.loader?.close();
    const buffers = this.store?.clear() ?? [];
    this.loader = null;
    this.store = null;
    this.copc = null;
    this.redraw();
    return buffers;
  }

  loaded(node, columns) {
    if (!this.store) return;
    this.prepareNode(node, columns);
    this.store.add(node, columns);
    // The next wanted node starts loading now, not at the next frame.
    this.loader.request(this.wanted ?? [], (key) => this.store.has(key));
    this.changed();
  }

  orthoRadius() {
    const b = this.copc.box;
    return new THREE.Vector3(...b.max).sub(new THREE.Vector3(...b.min)).length() / 2 || 1;
  }

  setProjection(orthographic) {
    const from = this.camera;
    const target = this.navigation.controls.target.clone();
    const to = orthographic ? this.ortho : this.perspective;
    if (from === to) return;
    to.position.copy(from.position);
    to.quaternion.copy(from.quaternion);
    if (orthographic) {
      // Keep the apparent size at the target's distance.
      const distance = from.position.distanceTo(target);
      const half = distance * Math.tan(THREE.MathUtils.degToRad(this.perspective.fov) / 2);
      to.zoom = 1;
      to.top = half; to.bottom = -half;
      to.right = half * this.perspective.aspect; to.left = -to.right;
      to.updateProjectionMatrix();
    }
    this.camera = to;
    this.navigation.attach(to, target);
    this.uniforms.perspective.value = !orthographic;
    this.redraw();
  }

  // settings from the "表示" section (display_panel.js).
  setDisplay(s) {
    const u = this.uniforms;
    u.mode.value = s.mode;
    u.gamma.value = Math.exp(-s.rgbAdjust / 100);
    u.pointSize.value = s.pointSize;
    u.adaptive.value = s.adaptive;
    u.round.value = s.round;
    u.range.value.set(s.range[0], s.range[1]);
    if (s.ramp !== this.rampIndex) {
      this.rampIndex = s.ramp;
      u.ramp.value.image.data.set(rampPixels(s.ramp));
      u.ramp.value.needsUpdate = true;
    }
    this.display.edl = s.edl;
    this.display.edlStrength = s.edlStrength;
    this.display.background.setRGB(s.background / 255, s.background / 255, s.background / 255);
    this.renderer.setClearColor(this.display.background, 1);
    this.navigation.flySpeed = s.flySpeed;
    if (s.quality !== this.display.quality) {
      this.display.quality = s.quality;
      this.budget = pointBudget(s.quality);
      if (this.store) {
        this.store.cache.maxPoints = cacheBound(this.budget);
      }
      this.resize();
    }
    this.setProjection(s.orthographic);
    this.redraw();
  }

  setClassTable(pixels) {
    const texture = this.uniforms.classTable.value;
    texture.image.data.set(pixels);
    texture.needsUpdate = true;
    this.redraw();
  }

  view(which) {
    if (!this.copc) return;
    this.navigation.view(which, this.copc.box);
    this.redraw();
  }

  viewState() {
    const cam = this.camera;
    cam.updateMatrixWorld();
    const frustum = new THREE.Frustum().setFromProjectionMatrix(
      new THREE.Matrix4().multiplyMatrices(cam.projectionMatrix, cam.matrixWorldInverse));
    return {
      position: cam.position.toArray(),
      planes: frustum.planes.map((p) => [p.normal.x, p.normal.y, p.normal.z, p.constant]),
      perspective: cam.isPerspectiveCamera === true,
      fovY: THREE.MathUtils.degToRad(this.perspective.fov),
      orthoHeight: cam.isOrthographicCamera ? (cam.top - cam.bottom) / cam.zoom : 1,
      viewportHeight: this.canvas.clientHeight,
    };
  }

  update() {
    const { nodes, points } = selectNodes(this.copc.tree.root, this.viewState(), { budget: this.budget, minPixels: 0.5 });
    const wanted = nodes.map((n) => n.node);
    this.wanted = wanted;
    this.loader.request(wanted, (key) => this.store.has(key));
    const loaded = wanted.filter((n) => this.store.has(n.key));
    this.store.show(loaded.map((n) => n.key));
    this.selection = { wanted: wanted.length, wantedPoints: points, loaded: loaded.length };
    const t = this.timings;
    if (loaded.length && !t.firstFrame) t.firstFrame = performance.now();
    if (wanted.length && loaded.length === wanted.length && !this.loader.active && !t.fullBudget) {
      t.fullBudget = performance.now();
      for (const settled of this.onceSettled.splice(0)) settled();
    }
    // Keep asking while nodes are coming in.
    return this.loader.active > 0 || loaded.length < wanted.length;
  }

  frame(now) {
    requestAnimationFrame((t) => this.frame(t));
    const seconds = Math.min(0.1, (now - this.lastFrame) / 1000);
    this.lastFrame = now;
    if (this.copc && this.navigation.fly(seconds, this.sceneSize)) this.dirty = true;
    if (!this.dirty) return;
    // While nodes only arrive (the view is still), redraw at most every few frame
    // times: a slow renderer must not keep the loading waiting.
    const moved = this.viewKey() !== this.lastViewKey;
    if (!moved && now - this.lastDraw < Math.max(200, 3 * (this.timings.lastRender ?? 0))) return;
    this.lastViewKey = this.viewKey();
    this.lastDraw = now;
    this.dirty = false;
    const start = performance.now();
    let pending = false;
    if (this.copc) {
      pending = this.update();
      this.uniforms.rgbGain.value = this.store.rgbMax > 255 ? 1 : 257;
      const cam = this.camera;
      this.uniforms.projScale.value = this.canvas.clientHeight / (2 * Math.tan(THREE.MathUtils.degToRad(this.perspective.fov) / 2));
      this.uniforms.orthoScale.value = cam.isOrthographicCamera ? (this.canvas.clientHeight * cam.zoom) / (cam.top - cam.bottom) : 1;
    }
    if (this.display.edl && this.copc) {
      this.edl.render(this.renderer, this.scene, this.camera, this.display.edlStrength, this.display.background);
    } else {
      this.renderer.render(this.scene, this.camera);
    }
    this.drawHandles();
    this.timings.lastRender = performance.now() - start;
    this.onFrame(this);
    if (pending) this.dirty = true;
  }

  drawHandles() {
    if (!this.handles.children.some((child) => child.visible)) return;
    this.renderer.autoClear = false;
    this.renderer.clearDepth();
    this.renderer.render(this.handles, this.camera);
    this.renderer.autoClear = true;
  }

  // The drawn point under the cursor (CSS pixels), or null.
  pick(x, y, shown) {
    if (!this.store) return null;
    const cam = this.camera;
    cam.updateMatrixWorld();
    const m = new THREE.Matrix4().multiplyMatrices(cam.projectionMatrix, cam.matrixWorldInverse).elements;
    const clouds = [...this.store.visible()].map((e) => ({ position: e.columns.position, classification: e.points.geometry.attributes.classification.array, ref: e }));
    return pickPoint(clouds, m, { width: this.canvas.clientWidth, height: this.canvas.clientHeight }, { x, y }, 8, shown);
  }

  // Screen position (CSS pixels) of a point relative to the origin, or null behind the camera.
  toScreen(p) {
    const v = new THREE.Vector3(...p).project(this.camera);
    if (v.z < -1 || v.z > 1) return null;
    return { x: (v.x * 0.5 + 0.5) * this.canvas.clientWidth, y: (0.5 - v.y * 0.5) * this.canvas.clientHeight };
  }
}


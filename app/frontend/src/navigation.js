// Moving around: orbit controls (left or middle drag rotates, right drag pans, the
// wheel zooms toward the cursor), Ctrl+left drag rotating even while a tool owns the
// left button, WASD and the arrow keys flying in perspective (Shift: faster), and the
// four view buttons. Z is up.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

const FLY_KEYS = {
  KeyW: [0, 1], ArrowUp: [0, 1], KeyS: [0, -1], ArrowDown: [0, -1],
  KeyA: [-1, 0], ArrowLeft: [-1, 0], KeyD: [1, 0], ArrowRight: [1, 0],
};

// Whether key `code` pressed with `target` focused flies the view. A text field keeps
// every key and a list or a slider its arrows (they change its value); W, A, S and D
// fly from a slider, a list, a check box or a button, as they do from the view, so
// that trying the "移動の速さ" slider does not leave the keys dead.
export function keyFlies(code, target) {
  if (!(code in FLY_KEYS)) return false;
  const tag = target?.tagName;
  const type = String(target?.type ?? '').toLowerCase();
  const text = tag === 'TEXTAREA' || Boolean(target?.isContentEditable)
    || (tag === 'INPUT' && !['checkbox', 'radio', 'range', 'button', 'submit'].includes(type));
  if (text) return false;
  return !(code.startsWith('Arrow') && (tag === 'SELECT' || (tag === 'INPUT' && type === 'range')));
}

export class Navigation {
  // leftButtonFree(): whether the left button rotates (no tool holds it).
  constructor(canvas, camera, onChange, leftButtonFree) {
    this.canvas = canvas;
    this.onChange = onChange;
    this.flySpeed = 80;
    this.held = new Set();
    this.shift = false;
    // Before the controls' own listener: the left button's meaning for this drag.
    canvas.addEventListener('pointerdown', (event) => {
      if (!this.controls) return;
      const ctrl = event.ctrlKey || event.metaKey;
      // The controls swap rotate and pan under Ctrl: PAN here rotates.
      this.controls.mouseButtons.LEFT = ctrl ? THREE.MOUSE.PAN : leftButtonFree() ? THREE.MOUSE.ROTATE : null;
      this.controls.mouseButtons.MIDDLE = ctrl ? THREE.MOUSE.PAN : THREE.MOUSE.ROTATE;
    });
    this.attach(camera);
    window.addEventListener('keydown', (event) => this.key(event, true));
    window.addEventListener('keyup', (event) => this.key(event, false));
    window.addEventListener('blur', () => this.held.clear());
  }

  attach(camera, target = null) {
    this.controls?.dispose();
    camera.up.set(0, 0, 1);
    this.camera = camera;
    this.controls = new OrbitControls(camera, this.canvas);
    this.controls.zoomToCursor = true;
    this.controls.screenSpacePanning = true;
    this.controls.enableDamping = false;
    this.controls.mouseButtons = { LEFT: THREE.MOUSE.ROTATE, MIDDLE: THREE.MOUSE.ROTATE, RIGHT: THREE.MOUSE.PAN };
    this.controls.keys = {};
    if (target) this.controls.target.copy(target);
    this.controls.addEventListener('change', this.onChange);
    this.controls.update();
  }

  key(event, down) {
    this.shift = event.shiftKey;
    if (!(event.code in FLY_KEYS) || event.ctrlKey || event.altKey) return;
    if (down) {
      if (!keyFlies(event.code, event.target)) return;
      this.held.add(event.code);
      event.preventDefault();
    } else {
      this.held.delete(event.code);
    }
  }

  // Moves by the held keys over `seconds`; only in perspective. Gives whether it moved.
  fly(seconds, sceneSize) {
    if (!this.held.size || !this.camera.isPerspectiveCamera) return false;
    let forward = 0;
    let right = 0;
    for (const code of this.held) {
      forward += FLY_KEYS[code][1];
      right += FLY_KEYS[code][0];
    }
    if (!forward && !right) return false;
    // A share of the scene per second, finer when close to the target.
    const distance = this.camera.position.distanceTo(this.controls.target);
    const speed = (this.flySpeed / 1000) * Math.min(sceneSize, distance * 2) * (this.shift ? 4 : 1);
    const dir = new THREE.Vector3();
    this.camera.getWorldDirection(dir);
    const side = new THREE.Vector3().crossVectors(dir, this.camera.up).normalize();
    const step = dir.multiplyScalar(forward).add(side.multiplyScalar(right)).multiplyScalar(speed * seconds);
    this.camera.position.add(step);
    this.controls.target.add(step);
    this.controls.update();
    return true;
  }

  // Looks at the box {min, max} from a side: 'top', 'front', 'side' or 'fit'.
  view(which, box) {
    const centre = new THREE.Vector3(...box.min).add(new THREE.Vector3(...box.max)).multiplyScalar(0.5);
    const radius = new THREE.Vector3(...box.max).sub(new THREE.Vector3(...box.min)).length() / 2 || 1;
    const directions = {
      top: new THREE.Vector3(0, -1e-4, 1), front: new THREE.Vector3(0, -1, 0),
      side: new THREE.Vector3(1, 0, 0), fit: new THREE.Vector3(-0.6, -1, 0.8),
    };
    const dir = (directions[which] ?? directions.fit).normalize();
    const camera = this.camera;
    if (camera.isPerspectiveCamera) {
      const fov = THREE.MathUtils.degToRad(camera.fov);
      const distance = radius / Math.sin(Math.min(fov, fov * camera.aspect) / 2);
      camera.position.copy(centre).addScaledVector(dir, distance);
    } else {
      camera.position.copy(centre).addScaledVector(dir, radius * 4);
      camera.zoom = 1;
      this.fitOrtho(radius);
    }
    this.controls.target.copy(centre);
    this.controls.update();
  }

  // The orthographic frustum showing a sphere of `radius` whole.
  fitOrtho(radius) {
    const camera = this.camera;
    const aspect = this.canvas.clientWidth / Math.max(1, this.canvas.clientHeight);
    const half = aspect >= 1 ? radius : radius / aspect;
    camera.top = half;
    camera.bottom = -half;
    camera.left = -half * aspect;
    camera.right = half * aspect;
    camera.updateProjectionMatrix();
  }

  // Double-click: the point becomes the centre of rotation, and the view moves halfway in.
  focus(point) {
    const p = new THREE.Vector3(...point);
    const offset = this.camera.position.clone().sub(this.controls.target);
    this.controls.target.copy(p);
    this.camera.position.copy(p).addScaledVector(offset, 0.5);
    this.controls.update();
  }
}

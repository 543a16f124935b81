// The page's replay of an edit log gives exactly the classes of the shared edit vectors,
// which every engine that replays a log must reproduce, and node by node (culled per
// operation, tested cell by cell) exactly the classes of a plain point-by-point replay.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  replayEdits, revert, groupTarget, compileLog, replayLog, clipInside, MSG_POLYGON_EMPTY, MSG_POLYGON_PAIRS, MSG_SEG_IDS_MISSING,
} from '../src/edit_replay.js';
import { indexContains, pointInPolygon, polygonIndex, polygonVertices } from '../src/lasso_polygon.js';
import { cameraReach } from '../src/op_culling.js';
import { Camera } from '../src/screen_projection.js';

const vectorsUrl = new URL('../../../modules/tavrel/tests/edit_vectors.json', import.meta.url);
const { cases } = JSON.parse(readFileSync(vectorsUrl, 'utf-8'));

function pointsOf(p) {
  return {
    x: Float64Array.from(p.x), y: Float64Array.from(p.y), z: Float64Array.from(p.z),
    intensity: Float64Array.from(p.intensity), classes: Uint8Array.from(p.class),
    seg: p.seg ? Uint32Array.from(p.seg) : null,
  };
}

describe('every edit vector', () => {
  test('the file holds the cases', () => assert.ok(cases.length >= 60));
  for (const c of cases) {
    test(c.name, () => {
      const points = pointsOf(c.points);
      const changes = replayEdits(points, c.origin, c.groups);
      assert.deepEqual(Array.from(points.classes), c.expected);
      // What each group changed, put back from the last, gives the classes before the log.
      for (const changed of changes.reverse()) revert(points.classes, changed);
      assert.deepEqual(Array.from(points.classes), c.points.class);
    });
  }
});

const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
const lasso = (polygon) => ({ op: 'add', view: identity, proj: identity, width: 200, height: 200, polygon });
const twoPoints = () => pointsOf({ x: [0, 0.5], y: [0, 0.5], z: [-1, -1], intensity: [1, 2], class: [1, 1] });

describe('refused logs', () => {
  const rows = [
    ['empty polygon', [{ targetClass: 2, ops: [lasso([])] }], MSG_POLYGON_EMPTY],
    ['vertex not a pair', [{ targetClass: 2, ops: [lasso([[1, 2, 3]])] }], MSG_POLYGON_PAIRS],
    ['piece selection without pieces', [{ targetClass: 2, ops: [{ op: 'seg', ids: [1] }] }], MSG_SEG_IDS_MISSING],
    ['target out of range', [{ targetClass: 256, ops: [] }], /0〜255/],
    ['target not an integer', [{ targetClass: '2.5', ops: [] }], /整数ではありません/],
    ['missing view', [{ targetClass: 2, ops: [{ op: 'add', polygon: [[0, 0]] }] }], /view/],
  ];
  for (const [name, groups, message] of rows) {
    test(name, () => {
      const points = twoPoints();
      assert.throws(() => replayEdits(points, [0, 0, 0], groups), { message });
      assert.deepEqual(Array.from(points.classes), [1, 1]);
    });
  }
  test('a bad target later in the log changes nothing', () => {
    const points = twoPoints();
    assert.throws(() => replayEdits(points, [0, 0, 0], [{ targetClass: 3, ops: [{ op: 'all' }] }, { targetClass: -1, ops: [] }]));
    assert.deepEqual(Array.from(points.classes), [1, 1]);
  });
  test('targets convert as integers', () => {
    assert.equal(groupTarget({ targetClass: ' 7 ' }), 7);
    assert.equal(groupTarget({ targetClass: 2.9 }), 2);
    assert.equal(groupTarget({}), 64);
    assert.throws(() => groupTarget({ targetClass: null }));
  });
});

// The plain form of the replay, point by point and operation by operation, as the tools
// define it: the oracle the culled, cell-by-cell replay must match.
function plainReplay(p, origin, groups) {
  const n = p.classes.length;
  for (const g of groups) {
    const sel = new Uint8Array(n);
    const C = p.classes.slice();
    for (const op of g.ops) {
      const kind = op.op ?? 'add';
      const excl = new Set(op.excludeClasses ?? []);
      const xs = op.polygon?.map((v) => v[0]), ys = op.polygon?.map((v) => v[1]);
      const [x0, x1, y0, y1] = xs ? [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)] : [];
      for (let i = 0; i < n; ++i) {
        const x = p.x[i] - origin[0], y = p.y[i] - origin[1], z = p.z[i] - origin[2];
        const eligible = !excl.has(C[i]) && (!op.clip || clipInside(op.clip, x, y, z));
        if (kind === 'invert') { sel[i] = !sel[i] && eligible ? 1 : 0; continue; }
        if (kind === 'all') { sel[i] = eligible ? 1 : 0; continue; }
        const V = op.view, P = op.proj;
        const vx = V[0] * x + V[4] * y + V[8] * z + V[12];
        const vy = V[1] * x + V[5] * y + V[9] * z + V[13];
        const vz = V[2] * x + V[6] * y + V[10] * z + V[14];
        const cw = P[3] * vx + P[7] * vy + P[11] * vz + P[15];
        const sx = ((P[0] * vx + P[4] * vy + P[8] * vz + P[12]) / cw * 0.5 + 0.5) * op.width;
        const sy = (1.0 - ((P[1] * vx + P[5] * vy + P[9] * vz + P[13]) / cw * 0.5 + 0.5)) * op.height;
        const inside = cw > 0 && x0 <= sx && sx <= x1 && y0 <= sy && sy <= y1
          && (op.bandNear === undefined || -vz >= op.bandNear) && (op.bandFar === undefined || -vz <= op.bandFar)
          && (op.intMin === undefined || p.intensity[i] >= op.intMin) && (op.intMax === undefined || p.intensity[i] <= op.intMax)
          && pointInPolygon(sx, sy, { xs, ys, k: xs.length });
        if (inside && eligible) sel[i] = kind === 'sub' ? 0 : 1;
      }
    }
    for (let i = 0; i < n; ++i) if (sel[i]) p.classes[i] = g.target;
  }
}

// A seeded generator of clouds and logs: cameras from every side, perspective and
// orthographic, lassos of a few to hundreds of vertices around points of the cloud (so
// they select), bands, clip boxes, locks, invert and all; some points a hair in front of
// an eye, where rounding moves a projection far.
function generator(seed) {
  let s = seed;
  const rand = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  const between = (a, b) => a + rand() * (b - a);
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const unit = (v) => { const l = Math.hypot(...v); return v.map((c) => c / l); };
  function camera() {
    const eye = [between(-60, 60), between(-60, 60), between(-20, 80)];
    const f = unit([between(-10, 10) - eye[0], between(-10, 10) - eye[1], between(-10, 10) - eye[2]]);
    const side = unit(cross(f, [0, 0, 1])), up = cross(side, f);
    const view = [side[0], up[0], -f[0], 0, side[1], up[1], -f[1], 0, side[2], up[2], -f[2], 0,
      -(side[0] * eye[0] + side[1] * eye[1] + side[2] * eye[2]), -(up[0] * eye[0] + up[1] * eye[1] + up[2] * eye[2]), f[0] * eye[0] + f[1] * eye[1] + f[2] * eye[2], 1];
    const width = Math.round(between(300, 1600)), height = Math.round(between(300, 1000));
    const t = 1 / Math.tan(between(0.3, 0.8)), near = 0.01, far = 500;
    const proj = rand() < 0.25
      ? [2 / 120, 0, 0, 0, 0, 2 / 90, 0, 0, 0, 0, -2 / (far - near), 0, 0, 0, -(far + near) / (far - near), 1]
      : [t * height / width, 0, 0, 0, 0, t, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, 2 * far * near / (near - far), 0];
    return { view, proj, width, height, eye, f, side, up };
  }
  function project(cam, [x, y, z]) {
    const V = cam.view, P = cam.proj;
    const vx = V[0] * x + V[4] * y + V[8] * z + V[12], vy = V[1] * x + V[5] * y + V[9] * z + V[13], vz = V[2] * x + V[6] * y + V[10] * z + V[14];
    const cw = P[3] * vx + P[7] * vy + P[11] * vz + P[15];
    return [((P[0] * vx + P[4] * vy + P[8] * vz + P[12]) / cw * 0.5 + 0.5) * cam.width, (1 - ((P[1] * vx + P[5] * vy + P[9] * vz + P[13]) / cw * 0.5 + 0.5)) * cam.height];
  }
  function cloud(n, cams) {
    const p = { x: new Float64Array(n), y: new Float64Array(n), z: new Float64Array(n), intensity: new Float64Array(n), classes: new Uint8Array(n) };
    const centre = [between(-20, 20), between(-20, 20), between(-5, 5)];
    for (let i = 0; i < n; ++i) {
      let q = centre.map((c) => c + between(-8, 8));
      if (rand() < 0.2) {
        // Just in front of one camera's eye: a few 1e-12 along its axis, as far sideways.
        const cam = cams[Math.floor(rand() * cams.length)];
        const d = 10 ** between(-13, -9);
        q = [0, 1, 2].map((k) => cam.eye[k] + cam.f[k] * d * between(0.5, 3) + cam.side[k] * d * between(-2, 2) + cam.up[k] * d * between(-2, 2));
      }
      [p.x[i], p.y[i], p.z[i]] = q;
      p.intensity[i] = Math.floor(between(0, 65536));
      p.classes[i] = [0, 1, 2, 6, 7][Math.floor(rand() * 5)];
    }
    return p;
  }
  function polygonAround([cx, cy], r) {
    const k = rand() < 0.3 ? Math.floor(between(100, 400)) : Math.floor(between(3, 12));
    return Array.from({ length: k }, (_, i) => {
      const a = (i / k) * 2 * Math.PI, rr = r * between(0.4, 1);
      return [cx + rr * Math.cos(a), cy + rr * Math.sin(a)];
    });
  }
  function log(p, cams) {
    const n = p.classes.length;
    return Array.from({ length: Math.floor(between(1, 5)) }, () => ({
      targetClass: Math.floor(between(0, 10)),
      ops: Array.from({ length: Math.floor(between(1, 5)) }, () => {
        const r = rand();
        if (r < 0.08) return { op: 'invert', excludeClasses: rand() < 0.5 ? [2] : [] };
        if (r < 0.12) return { op: 'all', excludeClasses: [6] };
        const cam = cams[Math.floor(rand() * cams.length)];
        const i = Math.floor(rand() * n);
        const at = project(cam, [p.x[i], p.y[i], p.z[i]]);
        const polygon = polygonAround(Number.isFinite(at[0] + at[1]) && rand() < 0.8 ? at : [between(0, cam.width), between(0, cam.height)], 10 ** between(-3, 2.7));
        const op = { op: rand() < 0.3 ? 'sub' : 'add', view: cam.view, proj: cam.proj, width: cam.width, height: cam.height, polygon };
        if (rand() < 0.2) { op.bandNear = between(0, 40); op.bandFar = op.bandNear + between(0, 60); }
        if (rand() < 0.2) { op.intMin = between(0, 30000); op.intMax = op.intMin + between(0, 30000); }
        if (rand() < 0.2) op.clip = [1 / 12, 0, 0, 0, 0, 1 / 10, 0, 0, 0, 0, 1 / 8, 0, between(-0.5, 0.5), 0, 0, 1];
        if (rand() < 0.3) op.excludeClasses = [7];
        return op;
      }),
    }));
  }
  return { between, camera, cloud, log };
}

const slice = (p, a, b) => ({ x: p.x.subarray(a, b), y: p.y.subarray(a, b), z: p.z.subarray(a, b), intensity: p.intensity.subarray(a, b), classes: p.classes.subarray(a, b) });

describe('node by node', () => {
  test('the culled replay gives the classes of the plain replay (random logs, eyes a hair away)', () => {
    for (let trial = 0; trial < 60; ++trial) {
      const g = generator(1000 + trial);
      const cams = Array.from({ length: 3 }, () => g.camera());
      const n = 1500;
      const p = g.cloud(n, cams);
      const groups = g.log(p, cams);
      const origin = [0, 0, 0];
      const expected = { ...p, classes: p.classes.slice() };
      plainReplay(expected, origin, compileLog(groups, origin).groups.map((c, i) => ({ ...groups[i], target: c.target })));
      const plan = compileLog(groups, origin);
      for (let a = 0; a < n;) {
        const b = Math.min(n, a + Math.floor(g.between(1, 400)));
        replayLog(plan, slice(p, a, b));
        a = b;
      }
      assert.deepEqual(Array.from(p.classes), Array.from(expected.classes), `trial ${trial}`);
    }
  });

  test('a box reaching within rounding of the eye plane is never culled', () => {
    // The eye at z = 100 looking down: a point's depth is z - 100 formed from terms of 100.
    const view = [...identity.slice(0, 14), -100, 1];
    const cam = new Camera(Float64Array.from(view), Float64Array.from([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, -0.02, 0]), 200, 200);
    assert.notEqual(cameraReach(cam, { min: [-1, -1, 90], max: [1, 1, 95] }), null);
    assert.equal(cameraReach(cam, { min: [-1e-12, -1e-12, 100 - 3e-12], max: [1e-12, 1e-12, 100 - 1e-12] }), null);
    assert.equal(cameraReach(cam, { min: [-1, -1, 90], max: [1, 1, 101] }), null);
  });
});

describe('the banded polygon test', () => {
  test('answers as the plain even-odd test, on vertices and edges too', () => {
    const g = generator(5);
    for (let trial = 0; trial < 40; ++trial) {
      const k = trial % 2 ? 300 : 10;
      // A star with its vertices on a coarse lattice, so that points land on them and on edges.
      const polygon = Array.from({ length: k }, (_, i) => {
        const a = (i / k) * 2 * Math.PI, r = (i % 2 ? 40 : 100) * g.between(0.5, 1);
        return [Math.round(100 + r * Math.cos(a)), Math.round(100 + r * Math.sin(a))];
      });
      const v = polygonVertices(polygon), index = polygonIndex(v);
      for (let i = 0; i < 2000; ++i) {
        const [px, py] = i < k ? polygon[i] : [Math.round(g.between(-5, 205) * 2) / 2, Math.round(g.between(-5, 205) * 2) / 2];
        assert.equal(indexContains(index, px, py), pointInPolygon(px, py, v), `${px} ${py}`);
      }
    }
  });
});

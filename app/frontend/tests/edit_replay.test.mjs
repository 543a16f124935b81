// The page's replay of an edit log gives exactly the classes of the shared edit vectors,
// which every engine that replays a log must reproduce.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  replayEdits, revert, replayGroup, selectionMayReach, groupTarget, MSG_POLYGON_EMPTY, MSG_POLYGON_PAIRS, MSG_SEG_IDS_MISSING,
} from '../src/edit_replay.js';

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

describe('boxes a selection cannot reach', () => {
  // A perspective camera at the origin looking down -z, 90 degrees, on 200 x 200 pixels.
  const proj = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1.0002, -1, 0, 0, -0.020002, 0];
  const lassoAt = (x, y, r, op = 'add') => ({ op, view: identity, proj, width: 200, height: 200, polygon: [[x - r, y - r], [x + r, y - r], [x + r, y + r], [x - r, y + r]] });

  test('a box missed by every lasso is never culled wrongly (random boxes and lassos)', () => {
    let seed = 7;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
    let culled = 0;
    for (let trial = 0; trial < 300; ++trial) {
      const c = [rand() * 20 - 10, rand() * 20 - 10, -2 - rand() * 20];
      const h = 0.2 + rand() * 2;
      const min = c.map((v) => v - h), max = c.map((v) => v + h);
      const n = 200;
      const p = { x: new Float64Array(n), y: new Float64Array(n), z: new Float64Array(n), intensity: new Float64Array(n), classes: new Uint8Array(n) };
      for (let i = 0; i < n; ++i) { p.x[i] = min[0] + rand() * 2 * h; p.y[i] = min[1] + rand() * 2 * h; p.z[i] = min[2] + rand() * 2 * h; }
      const ops = [lassoAt(rand() * 200, rand() * 200, 5 + rand() * 40), lassoAt(rand() * 200, rand() * 200, 10, rand() < 0.5 ? 'sub' : 'add')];
      if (!selectionMayReach(ops, min, max)) {
        culled += 1;
        assert.ok(replayGroup(p, [0, 0, 0], ops, p.classes).every((v) => v === 0), `trial ${trial}`);
      }
    }
    assert.ok(culled > 50, `only ${culled} boxes culled`);
  });

  test('a log replayed with the points\' box gives the classes of the full replay', () => {
    for (const c of cases.filter((k) => !k.points.seg)) {
      const p = pointsOf(c.points);
      const rel = (k) => p[k].map((v, i) => v - c.origin['xyz'.indexOf(k)]);
      const box = { min: ['x', 'y', 'z'].map((k) => Math.min(...rel(k))), max: ['x', 'y', 'z'].map((k) => Math.max(...rel(k))) };
      replayEdits(p, c.origin, c.groups, box);
      assert.deepEqual(Array.from(p.classes), c.expected, c.name);
    }
  });

  test('invert, all and pieces reach every box; a box behind the camera is kept', () => {
    assert.equal(selectionMayReach([{ op: 'invert' }], [100, 100, -5], [101, 101, -4]), true);
    assert.equal(selectionMayReach([lassoAt(100, 100, 5)], [-1, -1, 1], [1, 1, 2]), true);
    assert.equal(selectionMayReach([lassoAt(10, 10, 5)], [5, 5, -3], [6, 6, -2]), false);
  });
});

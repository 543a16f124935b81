// The page's replay of an edit log gives exactly the classes of the shared edit vectors,
// which every engine that replays a log must reproduce.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  replayEdits, revert, groupTarget, MSG_POLYGON_EMPTY, MSG_POLYGON_PAIRS, MSG_SEG_IDS_MISSING,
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

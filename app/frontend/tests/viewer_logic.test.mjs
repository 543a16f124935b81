// The viewer's pure parts: which nodes are drawn for a view and a budget, the cache's
// memory bound, picking the point under the cursor, measurement texts, the automatic
// colour range, the colourings the data has, the points a clip box keeps, and the class
// counts the class list shows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { selectNodes } from '../src/node_selection.js';
import { LruCache } from '../src/lru_cache.js';
import { pickPoint } from '../src/picking.js';
import { measureRows, trueCoordinates } from '../src/measure.js';
import { keyFlies } from '../src/navigation.js';
import * as THREE from 'three';
import { automaticRanges, sampledQuantiles, sliderScale } from '../src/colour_range.js';
import { startMode, usableMode } from '../src/colour_modes.js';
import { COLOUR_MODES, sharedUniforms } from '../src/point_material.js';
import { PointStore } from '../src/point_store.js';
import { clipTally, tallyNode } from '../src/node_tally.js';
import { IMPORT_CLASSES, classCountsOf, shownClassCounts, wholeClassCounts } from '../src/class_counts.js';
import { EditSession } from '../src/edit_session.js';

// A full octree of `levels` over the cube [0, 64)^3, `points` per node.
function octree(levels, points = 100) {
  const make = (d, x, y, z) => {
    const size = 64 / 2 ** d;
    const node = { key: `${d}-${x}-${y}-${z}`, depth: d, pointCount: points, children: [],
      min: [x * size, y * size, z * size], max: [(x + 1) * size, (y + 1) * size, (z + 1) * size] };
    if (d + 1 < levels) {
      for (let i = 0; i < 8; ++i) node.children.push(make(d + 1, 2 * x + (i & 1), 2 * y + ((i >> 1) & 1), 2 * z + ((i >> 2) & 1)));
    }
    return node;
  };
  return make(0, 0, 0, 0);
}

// Looking along +y from `position`, everything in front of the camera inside the view.
const BIG = 1e6;
const view = (position, { perspective = true } = {}) => ({
  position, perspective, fovY: Math.PI / 3, orthoHeight: 64, viewportHeight: 900,
  planes: [[0, 1, 0, -position[1]], [1, 0, 0, BIG], [-1, 0, 0, BIG], [0, 0, 1, BIG], [0, 0, -1, BIG], [0, -1, 0, BIG]],
});

describe('node selection', () => {
  const root = octree(4);

  for (const budget of [0, 99, 100, 950, 5000, 1e9]) {
    test(`a budget of ${budget} points is never exceeded`, () => {
      const { nodes, points } = selectNodes(root, view([32, -40, 32]), { budget });
      assert.ok(points <= budget);
      assert.equal(points, nodes.reduce((s, n) => s + n.node.pointCount, 0));
    });
  }

  test('a parent always comes before its children, so the picture fills in from the top', () => {
    const { nodes } = selectNodes(root, view([32, -40, 32]), { budget: 5000 });
    const order = new Map(nodes.map((n, i) => [n.node.key, i]));
    for (const { node } of nodes) {
      for (const child of node.children) if (order.has(child.key)) assert.ok(order.get(child.key) > order.get(node.key));
    }
  });

  test('nearer nodes of one level come before farther ones', () => {
    const { nodes } = selectNodes(root, view([32, -10, 32]), { budget: 1e9 });
    const level2 = nodes.filter((n) => n.node.depth === 2).map((n) => n.node.min[1]);
    const firstNear = level2.indexOf(0);
    const firstFar = level2.indexOf(48);
    assert.ok(firstNear >= 0 && firstFar > firstNear);
  });

  test('larger nodes first: with a small budget only the coarse levels are drawn', () => {
    const { nodes } = selectNodes(root, view([32, -200, 32]), { budget: 900 });
    assert.ok(nodes.every((n) => n.node.depth <= 1));
  });

  test('nodes behind the camera are left out, and so are their children', () => {
    const { nodes } = selectNodes(root, view([32, 40, 32]), { budget: 1e9 });
    assert.ok(nodes.length > 1);
    assert.ok(nodes.every((n) => n.node.depth === 0 || n.node.max[1] >= 40));
  });

  test('nodes smaller than the pixel limit are not drawn', () => {
    const { nodes } = selectNodes(root, view([32, -5000, 32]), { budget: 1e9, minPixels: 10 });
    assert.ok(nodes.every((n) => n.node.depth <= 1));
  });

  test('orthographic views choose by size alone', () => {
    const near = selectNodes(root, view([32, -10, 32], { perspective: false }), { budget: 1e9, minPixels: 100 });
    const far = selectNodes(root, view([32, -1000, 32], { perspective: false }), { budget: 1e9, minPixels: 100 });
    assert.deepEqual(near.nodes.map((n) => n.node.key), far.nodes.map((n) => n.node.key));
  });

  test('empty nodes are walked through but not drawn', () => {
    const hollow = octree(3);
    hollow.pointCount = 0;
    const { nodes } = selectNodes(hollow, view([32, -40, 32]), { budget: 1e9 });
    assert.ok(!nodes.some((n) => n.node === hollow) && nodes.length === 72);
  });
});

describe('LRU cache', () => {
  test('eviction keeps the points under the bound, least recently used first', () => {
    const evicted = [];
    const cache = new LruCache(1000, (key) => evicted.push(key));
    for (let i = 0; i < 10; ++i) cache.set(`n${i}`, { i }, 300);
    assert.ok(cache.points <= 1000);
    assert.deepEqual(evicted, ['n0', 'n1', 'n2', 'n3', 'n4', 'n5', 'n6']);
  });

  test('a use makes an entry the most recent', () => {
    const evicted = [];
    const cache = new LruCache(600, (key) => evicted.push(key));
    cache.set('a', 1, 300);
    cache.set('b', 2, 300);
    assert.equal(cache.get('a'), 1);
    cache.set('c', 3, 300);
    assert.deepEqual(evicted, ['b']);
  });

  test('entries in use are spared; the others go', () => {
    const cache = new LruCache(500);
    const inUse = new Set(['a', 'b']);
    for (const key of ['a', 'b', 'c', 'd']) cache.set(key, key, 200, inUse);
    assert.deepEqual([...cache.entries.keys()].sort(), ['a', 'b', 'd']);
    assert.ok(cache.points <= 600);
    cache.trim(new Set());
    assert.ok(cache.points <= 500);
  });

  test('replacing an entry counts it once and releases the old value', () => {
    const released = [];
    const cache = new LruCache(1000, (key, value) => released.push(value));
    cache.set('a', 'old', 400);
    cache.set('a', 'new', 500);
    assert.equal(cache.points, 500);
    assert.deepEqual(released, ['old']);
  });

  test('clear releases everything', () => {
    const released = [];
    const cache = new LruCache(1000, (key) => released.push(key));
    cache.set('a', 1, 1);
    cache.set('b', 2, 1);
    cache.clear();
    assert.equal(cache.points, 0);
    assert.deepEqual(released.sort(), ['a', 'b']);
  });
});

describe('picking', () => {
  // Identity view-projection: x, y in [-1, 1] map onto a 200 x 100 viewport.
  const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
  const cloud = { position: new Float32Array([0, 0, 0.5, 0, 0, -0.5, 0.5, 0.5, 0]), classification: new Uint8Array([2, 6, 2]) };

  test('of the points under the cursor, the nearest one is taken', () => {
    const hit = pickPoint([cloud], identity, { width: 200, height: 100 }, { x: 100, y: 50 });
    assert.equal(hit.index, 1);
  });
  test('hidden classes cannot be picked', () => {
    const hit = pickPoint([cloud], identity, { width: 200, height: 100 }, { x: 100, y: 50 }, 6, (c) => c !== 6);
    assert.equal(hit.index, 0);
  });
  test('nothing within the radius gives null', () => {
    assert.equal(pickPoint([cloud], identity, { width: 200, height: 100 }, { x: 10, y: 10 }), null);
  });
});

describe('measurement', () => {
  const origin = [637_000, 851_000, 400];
  const a = trueCoordinates([1.25, 2.5, 0], origin);
  const b = trueCoordinates([4.25, 6.5, 12], origin);
  const ROWS = [
    ['distance', [a, b], [['直線距離', '13.000 m'], ['水平', '5.000 m'], ['高低差', '12.000 m'], ['勾配', '240.0 %']]],
    ['height', [a, b], [['高低差', '12.000 m'], ['水平', '5.000 m']]],
    ['horizontal', [a, b], [['水平距離', '5.000 m'], ['ΔX', '3.000'], ['ΔY', '4.000']]],
    ['point', [a], [['X', '637001.250'], ['Y', '851002.500'], ['Z', '400.000']]],
  ];
  for (const [kind, points, rows] of ROWS) {
    test(`${kind} in true coordinates at millimetres`, () => assert.deepEqual(measureRows(kind, points), rows));
  }
});

describe('flying keys', () => {
  // [key, focused element, flies]
  const cases = [
    ['KeyW', null, true],
    ['KeyW', { tagName: 'INPUT', type: 'range' }, true],
    ['KeyD', { tagName: 'INPUT', type: 'checkbox' }, true],
    ['KeyA', { tagName: 'SELECT' }, true],
    ['ArrowUp', { tagName: 'BUTTON', type: 'submit' }, true],
    ['ArrowLeft', { tagName: 'INPUT', type: 'range' }, false],
    ['ArrowDown', { tagName: 'SELECT' }, false],
    ['KeyW', { tagName: 'INPUT', type: 'number' }, false],
    ['KeyS', { tagName: 'INPUT', type: 'text' }, false],
    ['KeyW', { tagName: 'TEXTAREA' }, false],
    ['KeyQ', null, false],
  ];
  for (const [code, target, flies] of cases) {
    test(`${code} with ${target ? `${target.tagName} ${target.type ?? ''}` : 'nothing'} focused`, () => {
      assert.equal(keyFlies(code, target), flies);
    });
  }
});

describe('automatic colour range', () => {
  // Terrain from 100 to 120 m over many nodes, and a few points of noise 400 m above.
  const terrain = (n, noiseEvery) => {
    const xyz = new Float32Array(3 * n);
    for (let i = 0; i < n; ++i) xyz[3 * i + 2] = noiseEvery && i % noiseEvery === 0 ? 520 : 100 + (20 * i) / n;
    return xyz;
  };

  test('percentiles of the loaded points leave the outliers out', () => {
    const nodes = [terrain(40_000, 200), terrain(50_001, 333), terrain(7, 0)].map((array) => ({ array, first: 2, stride: 3 }));
    const [lo, hi] = sampledQuantiles(nodes);
    assert.ok(lo >= 100 && lo < 101 && hi > 119 && hi <= 120, `${lo} ${hi}`);
    // Sampled (a few thousand points) it comes out the same.
    const [slo, shi] = sampledQuantiles(nodes, undefined, 3000);
    assert.ok(Math.abs(slo - lo) < 0.2 && Math.abs(shi - hi) < 0.2, `${slo} ${shi}`);
    assert.deepEqual(sampledQuantiles([{ array: Uint16Array.from([7]) }]), [7, 7]);
    assert.equal(sampledQuantiles([{ array: new Float32Array(0) }]), null);
  });

  // Two drawn nodes of terrain (100 to 120 m, intensity 1000 to 2000), a tenth of each
  // deleted and lying at 520 m with intensity 60000; the box holds the first node only.
  function drawnStore({ deletedShown, clip = null }) {
    const classPixels = new Uint8Array(256 * 4).fill(255);
    if (!deletedShown) classPixels[4 * HIDDEN_CODE + 3] = 0;
    const uniforms = sharedUniforms(new Uint8Array(256 * 4), classPixels);
    if (clip) {
      uniforms.clipOn.value = true;
      uniforms.clipMatrix.value.fromArray(clip);
    }
    const store = new PointStore({ scene: new THREE.Scene(), uniforms, spacing: 1, maxPoints: 1e6 });
    for (const [key, x, n] of [['a', 0, 4000], ['b', 50, 3001]]) {
      const position = new Float32Array(3 * n);
      const intensity = new Uint16Array(n);
      const classification = new Uint8Array(n).fill(2);
      for (let i = 0; i < n; ++i) {
        const deleted = i % 10 === 3;
        position.set([x + (i % 40), i % 17, deleted ? 520 : 100 + (20 * i) / n], 3 * i);
        intensity[i] = deleted ? 60000 : 1000 + Math.floor((1000 * i) / n);
        if (deleted) classification[i] = HIDDEN_CODE;
      }
      store.add({ key, depth: 0, min: [x, 0, 100], max: [x + 40, 17, 520] },
        { count: n, position, intensity, classification, rgb: new Uint16Array(3 * n), rgbMax: 0 });
    }
    store.show(['a', 'b']);
    return store;
  }
  const HIDDEN_CODE = 64;
  // The box x in [-10, 45], every height.
  const FIRST_NODE = [1 / 55, 0, 0, 0, 0, 1e-4, 0, 0, 0, 0, 1e-4, 0, -17.5 / 55, 0, -310e-4, 1];

  test('the automatic range is taken over the points drawn: hidden classes and what the box cuts away left out', () => {
    const hidden = automaticRanges(drawnStore({ deletedShown: false }).seenPoints());
    assert.ok(hidden.height[1] <= 120 && hidden.height[0] >= 100, `${hidden.height}`);
    assert.ok(hidden.intensity[1] <= 2000 / 65535, `${hidden.intensity}`);
    const shown = automaticRanges(drawnStore({ deletedShown: true }).seenPoints());
    assert.equal(shown.height[1], 520);
    assert.ok(shown.intensity[1] > 50000 / 65535);
    // The clip box keeps the first node's points alone: its own terrain, x below 40.
    const store = drawnStore({ deletedShown: false, clip: FIRST_NODE });
    const seen = [...store.seenPoints()];
    assert.deepEqual(seen.map((s) => s.count), [3600, 0]);
    assert.equal(store.shownPoints(), 3600);
    const boxed = automaticRanges(seen);
    assert.ok(boxed.height[1] <= 120, `${boxed.height}`);
    // Nothing seen: no automatic range.
    assert.deepEqual(automaticRanges(drawnStore({ deletedShown: false, clip: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 1] }).seenPoints()),
      { height: null, intensity: null });
  });

  test('sampling over the points kept takes them evenly, whatever is left out', () => {
    const array = Float64Array.from({ length: 10_000 }, (_, i) => i);
    // The upper half kept, sampled a hundred times: spread evenly over that half alone.
    const upper = [{ array, keep: (k) => k >= 5000, count: 5000 }];
    const [lo, hi] = sampledQuantiles(upper, [0, 1], 100);
    assert.ok(lo === 5000 && hi >= 9900, `${lo} ${hi}`);
    const [qlo, qhi] = sampledQuantiles(upper, [0.25, 0.75], 100);
    assert.ok(Math.abs(qlo - 6250) < 100 && Math.abs(qhi - 8750) < 100, `${qlo} ${qhi}`);
  });

  test('the sliders span all the data, the automatic range in the middle of the track', () => {
    const rows = [
      // full, auto, the positions of the automatic range
      [[90, 520], [100, 120], [100, 900]],
      [[100, 520], [100, 120], [0, 900]],
      [[90, 120], [100, 120], [100, 1000]],
      [[0, 1], [0, 1], [0, 1000]],
      [[5, 5], [5, 5], [0, 0]],
    ];
    for (const [full, auto, want] of rows) {
      const scale = sliderScale(full, auto);
      assert.deepEqual(auto.map(scale.position), want, `${full} ${auto}`);
      assert.equal(scale.value(0), full[0]);
      for (let p = 0; p <= 1000; p += 50) {
        assert.ok(scale.value(p) <= scale.value(p + 50) || p === 1000);
        if (full[1] > full[0]) assert.equal(scale.position(scale.value(p)), p);
      }
    }
  });
});

describe('colourings the data has', () => {
  const { rgb, height, intensity, classification } = COLOUR_MODES;
  test('a colouring without its data gives way to height, with the reason', () => {
    const rows = [
      [rgb, { pdrf: 6, loaded: false }, height],
      [rgb, { pdrf: 7, loaded: false }, rgb],
      [rgb, { pdrf: 7, loaded: true, rgbMax: 0, intensityMax: 9 }, height],
      [rgb, { pdrf: 8, loaded: true, rgbMax: 255, intensityMax: 9 }, rgb],
      [intensity, { pdrf: 6, loaded: true, rgbMax: 0, intensityMax: 0 }, height],
      [intensity, { pdrf: 6, loaded: false }, intensity],
      [classification, { pdrf: 6, loaded: true, rgbMax: 0, intensityMax: 0 }, classification],
    ];
    for (const [wanted, data, mode] of rows) {
      const got = usableMode(wanted, data);
      assert.equal(got.mode, mode);
      assert.equal(got.note === null, mode === wanted);
    }
    assert.match(usableMode(rgb, { pdrf: 6 }).note, /色（RGB）の情報がありません/);
  });

  test('a project opens in its saved colouring when the data has it, else RGB or height', () => {
    assert.equal(startMode(undefined, { pdrf: 7 }), rgb);
    assert.equal(startMode(undefined, { pdrf: 6 }), height);
    assert.equal(startMode(intensity, { pdrf: 6 }), intensity);
    assert.equal(startMode(rgb, { pdrf: 6 }), height);
    assert.equal(startMode('4', { pdrf: 7 }), rgb);
  });
});

describe('points inside the clip box, per class', () => {
  // Four points on the x axis at -1.5, -0.5, 0.5, 1.5; the box spans x in [-1, 1].
  const position = Float32Array.from([-1.5, 0, 0, -0.5, 0, 0, 0.5, 0, 0, 1.5, 0, 0]);
  const classes = Uint8Array.from([1, 2, 2, 64]);
  const clip = [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1];
  const perClass = tallyNode(classes).perClass;
  const rows = [
    ['a node across the box: its points inside', { min: [-1.5, 0, 0], max: [1.5, 0, 0] }, { 2: 2 }],
    ['a node wholly inside: all of it', { min: [-0.5, 0, 0], max: [0.5, 0, 0] }, { 1: 1, 2: 2, 64: 1 }],
    ['a node wholly outside: none', { min: [3, 3, 3], max: [4, 4, 4] }, {}],
  ];
  for (const [name, box, expected] of rows) {
    test(name, () => {
      const out = clipTally(position, classes, clip, box, perClass);
      assert.deepEqual(Object.fromEntries([...out].map((n, code) => [code, n]).filter(([, n]) => n)), expected);
    });
  }
});

describe('class counts the list shows', () => {
  const TOTAL = 1000;
  const imported = { ok: true, points: TOTAL, classes: { 2: 600, 6: 390, 7: 10 } };
  // The import's document as the program writes it, saved by the page and read back when the
  // project is opened again.
  const saved = (project) => JSON.parse(JSON.stringify(new EditSession().projectDocument(project)));
  const reopened = saved({ classes: {}, editLog: [], [IMPORT_CLASSES]: imported.classes });
  const overlay = { classes: { 2: 700, 6: 300 } };
  const drawnOnly = { points: 120, classCounts: new Map([[2, 80], [6, 40]]) };
  const everyPoint = { points: TOTAL, classCounts: new Map([[2, 601], [6, 389], [7, 10]]) };
  const rows = [
    // name, wholeClassCounts' input, edits, drawn, expected {counts, whole}
    ['a fresh import, partly drawn: the import\'s counts', { project: reopened }, 0, drawnOnly, [{ 2: 600, 6: 390, 7: 10 }, true]],
    ['after an edit: the drawn points, marked', { project: reopened }, 1, drawnOnly, [{ 2: 80, 6: 40 }, false]],
    ['every point drawn: the drawn tally, which holds the edits', { project: reopened }, 1, everyPoint, [{ 2: 601, 6: 389, 7: 10 }, true]],
    ['an overlay replaces the import\'s classes: its own counts', { project: reopened, overlay }, 0, drawnOnly, [{ 2: 700, 6: 300 }, true]],
    ['a run\'s result counts before the overlay\'s header', { project: reopened, overlay, runCounts: { 2: 1000 } }, 0, drawnOnly, [{ 2: 1000 }, true]],
    ['a run without counts: the drawn points, not the import\'s', { project: reopened, overlay: { classes: null } }, 0, drawnOnly, [{ 2: 80, 6: 40 }, false]],
    ['a project without counts (copied COPC, older project)', { project: { classes: {}, editLog: [] } }, 0, drawnOnly, [{ 2: 80, 6: 40 }, false]],
    ['counts of another cloud are not taken', { project: { [IMPORT_CLASSES]: { 2: 999 } } }, 0, drawnOnly, [{ 2: 80, 6: 40 }, false]],
  ];
  for (const [name, source, editCount, drawn, [counts, whole]] of rows) {
    test(name, () => {
      const shown = shownClassCounts({ whole: wholeClassCounts({ ...source, total: TOTAL }), editCount, drawn, total: TOTAL });
      assert.deepEqual({ counts: Object.fromEntries(shown.counts), whole: shown.whole }, { counts, whole });
    });
  }

  test('only counts of every point are taken', () => {
    assert.deepEqual(Object.fromEntries(classCountsOf({ 18: 1, 2: 4 }, 5)), { 2: 4, 18: 1 });
    for (const bad of [{ 2: 4 }, null, 'x']) assert.equal(classCountsOf(bad, 5), null, JSON.stringify(bad));
    for (const bad of [{ '02': 5 }, { 256: 5 }, { '-1': 5 }, { 2: 2.5, 3: 2.5 }, { 2: '5' }, [5]]) {
      assert.equal(classCountsOf(bad, 5), null, JSON.stringify(bad));
    }
  });
});

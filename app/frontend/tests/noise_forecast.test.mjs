// The noise forecast against the share the run marks, on airborne clouds that are not even
// fields: scan lines, holes, tree crowns, lone points, classified ground; counted whole and
// in windows, from the octree the builder makes (each node a thinned part of its cube).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { NEIGHBOUR, SAMPLE_KEPT, SAMPLE_MARKABLE, countIsolated } from '../src/neighbour_counts.js';
import { FORECAST_DECODES, NoiseForecast, forecastShare, nodesMeeting, samplePicks } from '../src/noise_forecast.js';
import { airborne, evenField, markedShare, octreeOf } from './noise_clouds.mjs';

const SIDE = 120;
const holes = [{ x: 30, y: 40, r: 15 }, { x: 90, y: 80, r: 20 }];
// [name, cloud, radius, minK]; the share the run marks spans both sides of the hint's line.
const rows = [
  ['an even field of 1 point a square metre', evenField({ side: SIDE, spacing: 1 }), 1.5, 4],
  ['the same field, strong', evenField({ side: SIDE, spacing: 1 }), 1.5, 8],
  ['scan lines 0.75 m by 1.35 m', airborne({ side: SIDE, along: 0.75, across: 1.35 }), 1.5, 4],
  ['scan lines swept to and fro', airborne({ side: SIDE, along: 0.7, across: 1.3, zigzag: true, jitter: 0.2 }), 1.5, 8],
  ['scan lines with holes and crowns over classified ground',
    airborne({ side: SIDE, along: 0.75, across: 1.35, holes, crowns: 0.2, ground: 2 }), 1.5, 4],
  ['dense scan lines under crowns, with lone points above',
    airborne({ side: SIDE, along: 0.5, across: 0.9, crowns: 0.3, lone: 0.01 }), 1.5, 4],
  ['the same under a drone radius', airborne({ side: SIDE, along: 0.5, across: 0.9, crowns: 0.3, lone: 0.01 }), 0.5, 2],
  ['a sparse field', evenField({ side: 250, spacing: 1.8 }), 1.5, 4],
];
const LINE = 0.25;

describe('noise forecast against the share the run marks', () => {
  for (const [name, cloud, radius, minK] of rows) {
    test(name, async () => {
      const { tree, columns } = octreeOf(cloud);
      assert.ok(tree.root.children.length > 0, 'the cloud spreads over several depths');
      const columnsOf = async (node) => columns.get(node.key);
      const truth = markedShare(cloud, radius, minK);
      const whole = await forecastShare({ tree, radius, minK, columnsOf });
      assert.ok(Math.abs(whole - truth) < 1e-9, `counted whole: ${whole} against ${truth}`);
      const windows = await forecastShare({ tree, radius, minK, columnsOf, wholeLimit: 0 });
      assert.ok(Math.abs(windows - truth) < 0.03, `in windows: ${windows} against ${truth}`);
      assert.equal(windows >= LINE, truth >= LINE, `in windows: ${windows} against ${truth}`);
    });
  }

  test('the points of every depth around a window are its neighbours, not the deepest nodes alone', async () => {
    const cloud = evenField({ side: SIDE, spacing: 1 });
    const { tree, columns } = octreeOf(cloud);
    const none = { position: new Float32Array(0), classification: new Uint8Array(0) };
    const leaves = async (node) => (node.children.length ? none : columns.get(node.key));
    const thinned = await forecastShare({ tree, radius: 1.5, minK: 4, columnsOf: leaves, wholeLimit: 0 });
    const full = await forecastShare({ tree, radius: 1.5, minK: 4, columnsOf: async (node) => columns.get(node.key), wholeLimit: 0 });
    assert.ok(thinned > full + 0.3, `the deepest nodes alone read ${thinned}, all of them ${full}`);
  });
});

describe('neighbour count', () => {
  // Points on a line 1 m apart; the rule counts others strictly closer than the radius.
  const line = (n, step = 1) => Float32Array.from({ length: 3 * n }, (_, i) => (i % 3 === 0 ? step * Math.floor(i / 3) : 0));
  const rowsOfCount = [
    // [name, position, role, radius, minK, {samples, isolated, marked}]
    ['a neighbour at the radius is not closer than it', line(3), [2, 2, 2], 1, 1, { samples: 3, isolated: 3, marked: 3 }],
    ['the ends of a line have one neighbour, the middle two', line(3), [2, 2, 2], 1.01, 2, { samples: 3, isolated: 2, marked: 2 }],
    ['neighbours only are counted, never tested', line(3), [0, 2, 0], 1.01, 2, { samples: 1, isolated: 0, marked: 0 }],
    ['a class the run keeps is isolated but not marked', line(3), [1, 2, 1], 1.01, 2, { samples: 3, isolated: 2, marked: 0 }],
    ['a point does not count itself', line(1), [2], 5, 1, { samples: 1, isolated: 1, marked: 1 }],
    ['points far apart share no cube', Float32Array.from([0, 0, 0, 1e6, -1e6, 3e5, 1e6, -1e6, 3e5 + 0.5]), [2, 2, 2], 1, 1,
      { samples: 3, isolated: 1, marked: 1 }],
    ['nothing to count', new Float32Array(0), [], 1, 1, { samples: 0, isolated: 0, marked: 0 }],
  ];
  for (const [name, position, role, radius, minK, want] of rowsOfCount) {
    test(name, () => assert.deepEqual(countIsolated({ position, role: Uint8Array.from(role), radius, minK }), want));
  }
  test('the roles are the ones the forecast hands in', () => assert.deepEqual([NEIGHBOUR, SAMPLE_KEPT, SAMPLE_MARKABLE], [0, 1, 2]));
});

describe('noise forecast windows', () => {
  const { tree } = octreeOf(airborne({ side: SIDE, along: 0.5, across: 0.9, crowns: 0.3 }));

  test('sample points are spread through every node by its points, each within its node', () => {
    const picks = samplePicks(tree, 500);
    assert.equal(picks.length, 500);
    for (const { node, index } of picks) assert.ok(index >= 0 && index < node.pointCount);
    const perNode = new Map();
    for (const { node } of picks) perNode.set(node, (perNode.get(node) ?? 0) + 1);
    for (const [node, n] of perNode) assert.ok(Math.abs(n - (500 * node.pointCount) / tree.totalPoints) <= 1, node.key);
  });

  test('the nodes meeting a box are those whose cube meets it, at every depth', () => {
    const box = { min: [-3, -3, -100], max: [3, 3, 100] };
    const meets = (n) => [0, 1, 2].every((k) => n.min[k] <= box.max[k] && n.max[k] >= box.min[k]);
    const want = [...tree.nodes.values()].filter((n) => n.pointCount > 0 && meets(n)).map((n) => n.key).sort();
    assert.deepEqual(nodesMeeting(tree.root, box).map((n) => n.key).sort(), want);
    assert.ok(new Set(want.map((k) => k[0])).size > 2, 'several depths');
  });
});

describe('noise forecast of a project', () => {
  test('a forecast given up makes none of the decodes still waiting', async () => {
    const { tree, columns } = octreeOf(evenField({ side: 60, spacing: 1 }));
    const decoded = [];
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const forecast = new NoiseForecast({
      tree,
      decode: async (node) => {
        decoded.push(node.key);
        await gate;
        return columns.get(node.key);
      },
    });
    const share = forecast.share(1.5, 4);
    forecast.close();
    release();
    await assert.rejects(share, /given up/);
    while (forecast.decoding || forecast.waiting.length) await new Promise((resolve) => setImmediate(resolve));
    assert.ok(tree.nodes.size > FORECAST_DECODES);
    assert.equal(decoded.length, FORECAST_DECODES);
  });

  test('each node is decoded once for every radius, and a decode that failed is tried again', async () => {
    const { tree, columns } = octreeOf(evenField({ side: 60, spacing: 1 }));
    const decoded = [];
    let failing = true;
    const forecast = new NoiseForecast({
      tree,
      decode: async (node) => {
        decoded.push(node.key);
        if (failing) throw new Error('the project was closed');
        return { ...columns.get(node.key), rgb: null };
      },
    });
    await assert.rejects(forecast.share(1.5, 4), /closed/);
    // The decodes still queued fail too before the project comes back.
    while (forecast.decoding || forecast.waiting.length) await new Promise((resolve) => setImmediate(resolve));
    failing = false;
    decoded.length = 0;
    assert.ok(await forecast.share(1.5, 4) < LINE);
    assert.equal(await forecast.share(0.5, 4), 1);
    assert.equal(decoded.length, tree.nodes.size);
  });
});

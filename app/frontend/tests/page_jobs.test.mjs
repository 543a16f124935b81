// The "処理" tab's parameters, noise hint and undo history, the batch queue, and the
// segment file reader: what the page sends to the commands and what it refuses before sending.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  groundParams, denoiseParams, denoiseHint, dedupParams, segmentParams, processArgs, presetFields, ProcessHistory,
  MSG_RIGIDNESS, MSG_SEG_HEIGHT, MSG_NO_PROCESS_UNDO, ROR_MIN_K, ROR_RADIUS, msgField,
} from '../src/process_jobs.js';
import { densityPatches, pointSpacing } from '../src/point_density.js';
import { NoiseForecast } from '../src/noise_forecast.js';
import { airborne, octreeOf } from './noise_clouds.mjs';
import { BatchQueue, MSG_BATCH_NO_FOLDER, MSG_BATCH_NO_FILES } from '../src/batch_jobs.js';
import { MSG_CHECK_UNREADABLE, MSG_NOT_IMPORTABLE, readCheck } from '../src/import_check.js';
import { openSegments, pieceOf, MSG_SEG_NOT, MSG_SEG_TRUNCATED, MSG_NO_PIECE, SEG_NONE } from '../src/segment_file.js';

describe('processing parameters', () => {
  test('presets fill the fields; changed fields win', () => {
    assert.deepEqual(groundParams({ method: 'smrf', preset: 'standard', fields: { slope: '0.2' } }),
      { method: 'smrf', elm: false, window: 18, slope: 0.2, threshold: 0.5, cell: 1 });
    const csf = groundParams({ method: 'csf', preset: 'grass', elm: true });
    assert.deepEqual(Object.keys(csf).sort(), ['elm', 'hdiff', 'method', 'resolution', 'rigidness', 'threshold']);
    assert.equal(csf.elm, true);
    assert.deepEqual(denoiseParams({ kind: 'slam', level: 'mid' }), { radius: 0.1, min_k: 4 });
    assert.deepEqual(denoiseParams({ kind: 'air', level: 'strong', radius: '2' }), { radius: 2, min_k: 8 });
    assert.deepEqual(dedupParams('0.01'), { voxel: 0.01 });
    assert.deepEqual(segmentParams({ heightCm: 30, sensor: 'uav', grain: 'fine' }), { hagMin: 0.3, sensor: 'uav', grain: 'fine' });
  });

  test('a preset fills its method\'s fields with the values a run takes', () => {
    for (const [method, preset] of [['smrf', 'urban'], ['csf', 'forest'], ['csf', 'unknown']]) {
      const fields = presetFields(method, preset);
      assert.ok(Object.keys(fields).every((id) => id.startsWith(`${method}_`)));
      const values = Object.fromEntries(Object.entries(fields).map(([id, v]) => [id.slice(method.length + 1), String(v)]));
      assert.deepEqual(groundParams({ method, preset, fields: values }), groundParams({ method, preset }));
    }
    assert.notDeepEqual(presetFields('smrf', 'urban'), presetFields('smrf', 'standard'));
  });

  test('bad fields are refused with the field named', () => {
    const rows = [
      [() => groundParams({ method: 'smrf', preset: 'standard', fields: { cell: '0' } }), msgField('cell')],
      [() => groundParams({ method: 'csf', preset: 'grass', fields: { rigidness: 4 } }), MSG_RIGIDNESS],
      [() => denoiseParams({ kind: 'slam', level: 'mid', minK: 2.5 }), msgField('min_k')],
      [() => dedupParams('abc'), msgField('voxel')],
      [() => segmentParams({ heightCm: 1 }), MSG_SEG_HEIGHT],
    ];
    for (const [act, message] of rows) assert.throws(act, { message });
  });

  test('run_process arguments take the overlay route with the current overlay as input', () => {
    const args = processArgs({ input: 'a.copc.laz', op: 'ground', params: {}, origin: [1, 2, 3], groups: [{ ops: [] }], overlayIn: '/c/overlay.ovl' });
    assert.deepEqual(args, { input: 'a.copc.laz', op: 'ground', params: {}, origin: [1, 2, 3], groups: [{ ops: [] }], overlayOut: true, overlayIn: '/c/overlay.ovl' });
    assert.equal('overlayIn' in processArgs({ input: 'a', op: 'bake', params: {}, origin: [0, 0, 0] }), false);
  });
});

// The COPC record of a cube from 0 to `side` with a grid³ lattice at its root.
const cube = (side, grid) => ({ center: [side / 2, side / 2, side / 2], halfSize: side / 2, spacing: side / grid });

// The octree the builder makes of a level surface `side` metres wide with `density` points
// a square metre: a node of more than maxNode points keeps one a cell of its grid × grid
// cells over the surface and passes the rest to the four children the surface crosses.
function surfaceCloud({ side, density, height = side / 50, grid = 128, maxNode = 100_000 }) {
  const nodes = new Map();
  const grow = (depth, x, y, points) => {
    const filled = points > maxNode;
    const node = { key: `${depth}-${x}-${y}-0`, depth, x, y, z: 0, pointCount: filled ? grid * grid : points, children: [] };
    nodes.set(node.key, node);
    if (filled) {
      const rest = (points - grid * grid) / 4;
      for (const [cx, cy] of [[0, 0], [0, 1], [1, 0], [1, 1]]) node.children.push(grow(depth + 1, 2 * x + cx, 2 * y + cy, rest));
    }
    return node;
  };
  const totalPoints = side * side * density;
  const root = grow(0, 0, 0, totalPoints);
  return { header: { ...cube(side, grid), min: [0, 0, 0], max: [side, side, height] }, tree: { nodes, root, totalPoints } };
}

// The octree the builder makes of `points` ([x, y, z] inside a cube from 0 to `side`): a
// node of more than maxNode points keeps one point a cell of its grid³ lattice and passes
// the rest to its children (copc_octree's rule), as hierarchy.js gives it.
function builtOctree(points, { side, grid, maxNode }) {
  const nodes = new Map();
  const grow = (depth, at, pts) => {
    const [x, y, z] = at;
    const node = { key: `${depth}-${at.join('-')}`, depth, x, y, z, pointCount: pts.length, children: [] };
    nodes.set(node.key, node);
    if (pts.length <= maxNode) return node;
    const cell = side / 2 ** depth / grid;
    const taken = new Set();
    const passed = new Map();
    for (const p of pts) {
      const c = p.map((v, k) => Math.min(grid - 1, Math.floor(v / cell - at[k] * grid)));
      const key = c.join(',');
      if (!taken.has(key)) { taken.add(key); continue; }
      const child = c.map((v, k) => 2 * at[k] + (v >= grid / 2 ? 1 : 0)).join('-');
      if (!passed.has(child)) passed.set(child, []);
      passed.get(child).push(p);
    }
    node.pointCount = taken.size;
    for (const [child, rest] of passed) node.children.push(grow(depth + 1, child.split('-').map(Number), rest));
    return node;
  };
  const root = grow(0, [0, 0, 0], points);
  const min = [0, 1, 2].map((k) => Math.min(...points.map((p) => p[k])));
  const max = [0, 1, 2].map((k) => Math.max(...points.map((p) => p[k])));
  return { header: { ...cube(side, grid), min, max }, tree: { nodes, root, totalPoints: points.length } };
}

// A level field of `width` × `depth` metres of points `step` apart (each moved by up to a
// tenth of the step), at height 1, and `lone` points scattered 10 to 60 m above it (noise,
// a crown's scattered returns), in a 64 m cube.
function field({ step, width, depth, lone, seed = 7 }) {
  let s = seed;
  const rand = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  const jitter = () => (rand() - 0.5) * 0.2 * step;
  const points = [];
  for (let x = step / 2; x < width; x += step) {
    for (let y = step / 2; y < depth; y += step) points.push([x + jitter(), y + jitter(), 1]);
  }
  for (let i = 0; i < lone; ++i) points.push([rand() * 64, rand() * 64, 10 + rand() * 50]);
  return points;
}

// A sparse field with one dense patch (see its test), as the builder's octree holds it.
function sparseFieldWithPatch() {
  let s = 11;
  const rand = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
  const points = [];
  for (let x = 1; x < 256; x += 2) for (let y = 1; y < 256; y += 2) points.push([x + (rand() - 0.5) * 0.2, y + (rand() - 0.5) * 0.2, 1]);
  for (let x = 10.1; x < 25; x += 0.2) for (let y = 10.1; y < 25; y += 0.2) points.push([x, y, 1 + rand() * 0.01]);
  return builtOctree(points, { side: 256, grid: 16, maxNode: 5000 });
}

describe('how closely the points lie', () => {
  for (const [name, cloud] of [
    ['airborne, 2 points a square metre', { side: 1000, density: 2 }],
    ['drone, 60 points a square metre', { side: 300, density: 60 }],
    ['terrestrial, 8000 points a square metre', { side: 40, density: 8000 }],
  ]) {
    test(`${name}: the spacing is measured from the octree`, () => {
      const { header, tree } = surfaceCloud(cloud);
      const spacing = pointSpacing(densityPatches(header, tree));
      const truth = 1 / Math.sqrt(cloud.density);
      assert.ok(spacing > truth && spacing < 1.2 * truth, `${spacing} against ${truth}`);
    });
  }

  // A field of 56 × 56 m in a 64 m cube: of the root's four children on it, only the one
  // the field covers whole holds more than a node takes, so the deepest filled node holds
  // less than half of the cloud. Lone points each fill a root cell of 4 m as if it were
  // surface; the field's points are 0.5 m apart wherever they lie. The three leaves the
  // field covers in part are measured over their faces inside the header's box: the whole
  // face once lone points reach the cube's sides, which reads their points up to half as
  // dense as they lie (the spacing a tenth or so wide).
  for (const [name, lone, wide] of [['a level field', 0, 1.1], ['a level field with lone points above it', 600, 1.15]]) {
    test(`${name}: the spacing of the field's points, from a shallow octree`, () => {
      const { header, tree } = builtOctree(field({ step: 0.5, width: 56, depth: 56, lone }), { side: 64, grid: 16, maxNode: 3500 });
      const filled = [...tree.nodes.values()].filter((n) => n.children.length);
      assert.deepEqual(filled.map((n) => n.depth).sort(), [0, 1]);
      const spacing = pointSpacing(densityPatches(header, tree));
      assert.ok(spacing > 0.95 * 0.5 && spacing < wide * 0.5, `${spacing}`);
    });
  }

  // A field of 256 × 256 m with points 2 m apart (a quarter of a point a square metre) and
  // a patch of 15 × 15 m with points 0.2 m apart: the patch's branch is filled four levels
  // down, the field beside it lies whole in leaves of the first three levels, and holds
  // three quarters of the points.
  test('a sparse field with one dense patch: the points of the shallow leaves count', () => {
    const { header, tree } = sparseFieldWithPatch();
    const leaves = [...tree.nodes.values()].filter((n) => !n.children.length);
    assert.ok(leaves.some((n) => n.depth === 1) && leaves.some((n) => n.depth >= 4), leaves.map((n) => n.depth).join());
    const patches = densityPatches(header, tree);
    const counted = patches.reduce((sum, p) => sum + p.points, 0);
    const sparse = patches.filter((p) => p.density < 0.3).reduce((sum, p) => sum + p.points, 0);
    assert.ok(counted > 0.95 * tree.totalPoints, `${counted} of ${tree.totalPoints}`);
    assert.ok(sparse > 0.7 * tree.totalPoints && sparse < 0.75 * tree.totalPoints, `${sparse} of ${tree.totalPoints}`);
  });

  test('a cloud that fits in one node is measured over its box\'s largest face', () => {
    const { header, tree } = surfaceCloud({ side: 100, density: 0.1, height: 10 });
    assert.equal(tree.root.children.length, 0);
    assert.deepEqual(densityPatches(header, tree), [{ points: 1000, density: 0.1 }]);
    const wall = { ...header, max: [100, 0, 10] };
    assert.deepEqual(densityPatches(wall, tree), [{ points: 1000, density: 1 }]);
    assert.deepEqual(densityPatches({ ...header, max: [0, 0, 0] }, tree), []);
    assert.equal(pointSpacing([]), null);
  });

  test('a damaged spacing in the header falls back to the box', () => {
    const { header, tree } = surfaceCloud({ side: 1000, density: 2 });
    assert.deepEqual(densityPatches({ ...header, spacing: NaN }, tree), [{ points: 2e6, density: 2e6 / (1000 * 1000) }]);
  });
});

describe('noise removal hint', () => {
  const kindLabels = { air: '航空レーザー', uav: 'UAV レーザー', slam: 'SLAM・地上型' };
  const rule = (radius, minK) => `半径 ${radius} m 以内の点が ${minK} 点未満ならノイズ`;
  // The forecast's share by radius; a radius it has no share for must not be asked.
  const shares = (byRadius) => async (radius) => {
    if (!(radius in byRadius)) throw new Error(`radius ${radius} asked`);
    return byRadius[radius];
  };
  const airborneShares = shares({ 0.1: 1, 0.5: 0.97, 1.5: 0.02 });
  // A third of scan lines under crowns, with lone points above, as the forecast counts it.
  const crowns = airborne({ side: 120, along: 0.5, across: 0.9, crowns: 0.3, lone: 0.01 });
  const { tree, columns } = octreeOf(crowns);
  const counted = new NoiseForecast({ tree, decode: async (node) => columns.get(node.key) });
  // [name, share, kind, radius, strength, what the hint says after the rule, or '' for the rule alone]
  const rows = [
    ['the default kind on airborne data', airborneShares, 'slam', ROR_RADIUS.slam, 'mid',
      '。このデータでは点の約 100 % がノイズになります。データの種類は「航空レーザー」が合います'],
    ['the drone kind on airborne data, strong', airborneShares, 'uav', ROR_RADIUS.uav, 'strong', 'データの種類は「航空レーザー」が合います'],
    ['the airborne kind with a radius made smaller', shares({ 0.3: 0.9, 0.5: 0.6, 1.5: 0.1 }), 'air', 0.3, 'mid',
      '半径を「航空レーザー」の 1.5 m に戻してください'],
    ['data too sparse for every kind', shares({ 0.1: 1, 0.5: 1, 1.5: 0.6 }), 'slam', ROR_RADIUS.slam, 'strong',
      '。このデータでは点の約 100 % がノイズになります。半径を大きくするか、除去の強さを弱めてください'],
    ['a run marking a quarter', shares({ 1.5: 0.25 }), 'air', ROR_RADIUS.air, 'mid', '点の約 25 % がノイズになります。半径を大きくするか、除去の強さを弱めてください'],
    ['a run marking just under a quarter', shares({ 1.5: 0.249 }), 'air', ROR_RADIUS.air, 'mid', ''],
    ['the airborne kind on scan lines under crowns', (r) => counted.share(r, ROR_MIN_K.mid), 'air', ROR_RADIUS.air, 'mid',
      '。このデータでは点の約 31 % がノイズになります。半径を大きくするか、除去の強さを弱めてください'],
    ['the airborne kind on airborne data', airborneShares, 'air', ROR_RADIUS.air, 'mid', ''],
    ['no project open', null, 'slam', ROR_RADIUS.slam, 'mid', ''],
  ];
  for (const [name, share, kind, radius, level, says] of rows) {
    test(name, async () => {
      const minK = ROR_MIN_K[level];
      const hint = await denoiseHint({ radius, minK, share, kind, kindLabels });
      assert.ok(hint.startsWith(rule(radius, minK)), hint);
      if (says) assert.ok(hint.endsWith(says), hint);
      else assert.equal(hint, rule(radius, minK));
    });
  }
});

describe('processing undo', () => {
  test('undo of the second run redoes the first from the project\'s overlay, one step only', () => {
    const h = new ProcessHistory('bundle');
    const prev = Uint8Array.from([1, 2]);
    h.add({ op: 'ground', params: { method: 'smrf' }, groups: [{ targetClass: 6, ops: [] }] });
    h.add({ op: 'denoise', params: { radius: 1 }, groups: [], previousBytes: prev });
    assert.equal(h.unsaved, true);
    const plan = h.undo();
    assert.deepEqual(plan, { base: 'bundle', redo: [{ op: 'ground', params: { method: 'smrf' }, groups: [{ targetClass: 6, ops: [] }] }], restoredGroups: [], previousBytes: prev });
    assert.equal(h.canUndo, false);
    assert.throws(() => h.undo(), { message: MSG_NO_PROCESS_UNDO });
  });

  test('dedup is undone like ground and denoise, a bake is not; a save makes the project the base', () => {
    const h = new ProcessHistory();
    h.add({ op: 'ground', params: { method: 'smrf' }, groups: [] });
    h.add({ op: 'dedup', params: { voxel: 0.01 }, groups: [{ targetClass: 6, ops: [] }] });
    assert.equal(h.canUndo, true);
    assert.deepEqual(h.undo(), { base: 'records', redo: [{ op: 'ground', params: { method: 'smrf' }, groups: [] }], restoredGroups: [{ targetClass: 6, ops: [] }], previousBytes: null });
    h.add({ op: 'bake', params: {}, groups: [] });
    assert.equal(h.canUndo, false);
    h.saved();
    assert.equal(h.base, 'bundle');
    assert.equal(h.unsaved, false);
  });
});

describe('import check reply', () => {
  test('a refusal always carries its reasons; warnings and the count are kept', () => {
    const rows = [
      [{ ok: true, errors: [], warnings: ['w'], total_points: 12 }, { ok: true, errors: [], warnings: ['w'], total: 12 }],
      [{ ok: false, errors: ['a.las: 壊れています'], warnings: [] }, { ok: false, errors: ['a.las: 壊れています'], warnings: [], total: null }],
      [{ ok: false, error: 'usage: convert_copc.py --check <in...>' }, { ok: false, errors: ['usage: convert_copc.py --check <in...>'], warnings: [], total: null }],
      [{ ok: false }, { ok: false, errors: [MSG_NOT_IMPORTABLE], warnings: [], total: null }],
      [{ ok: true, errors: ['x'], warnings: [] }, { ok: false, errors: ['x'], warnings: [], total: null }],
    ];
    for (const [reply, want] of rows) assert.deepEqual(readCheck(reply), want);
    assert.throws(() => readCheck('ok'), { message: MSG_CHECK_UNREADABLE });
  });
});

describe('batch queue', () => {
  test('imports one project per file, exports with the format, names kept apart', async () => {
    const q = new BatchQueue();
    q.folder = '/out';
    q.add(['/a/site.las', '/b/site.las', '/a/site.las', '/c/x.e57']);
    assert.equal(q.countText, '3 件');
    assert.deepEqual(q.jobs().map((j) => j.args.projectPath), ['/out/site.pcproj', '/out/site_2.pcproj', '/out/x.pcproj']);
    const calls = [];
    const result = await q.run(async (command, args) => {
      calls.push([command, args.input]);
      if (args.input === '/b/site.las') return { ok: false, error: '読めません' };
      return { ok: true, warnings: [] };
    });
    assert.deepEqual(result, { done: 2, failed: 1, warned: 0 });
    assert.deepEqual(q.items.map((i) => i.state), ['done', 'error', 'done']);
    assert.equal(q.items[1].message, '読めません');
    // Each file is checked once, by its own import: the page runs no check of its own.
    assert.deepEqual(calls, [['run_batch_import', '/a/site.las'], ['run_batch_import', '/b/site.las'], ['run_batch_import', '/c/x.e57']]);
    q.mode = 'export';
    q.format = 'laz';
    assert.deepEqual(q.jobs().map((j) => [j.command, j.args.output, j.args.format]), [['run_batch_export', '/out/site_2.laz', 'laz']]);
  });

  test('the import\'s own check: refusals fail with its reasons, warnings stay with their file', async () => {
    // What run_batch_import answers for each file (a refusal is its error text).
    const replies = {
      '/in/refused.las': 'refused.las: 単位がフィート（us-ft）の点群はインポートできません',
      '/in/broken.laz': 'broken.laz: ファイルが壊れているか途中で切れています（点データを読めません）。',
      '/in/silent.las': { ok: false },
      '/in/warned.las': { ok: true, warnings: ['warned.las: 分類 64 の点が 12 点あります。', '独自形式の属性があります', 'warned.las は 2 回'] },
      '/in/plain.las': { ok: true, warnings: [] },
    };
    const q = new BatchQueue();
    q.folder = '/out';
    q.add(Object.keys(replies));
    const commands = [];
    const result = await q.run(async (command, args) => {
      commands.push(command);
      const reply = replies[args.input];
      if (typeof reply === 'string') throw reply;
      return reply;
    });
    assert.deepEqual(result, { done: 2, failed: 3, warned: 1 });
    assert.deepEqual(q.items.map((i) => i.state), ['error', 'error', 'error', 'done', 'done']);
    assert.deepEqual(q.items.slice(0, 3).map((i) => i.message), [replies['/in/refused.las'],
      replies['/in/broken.laz'], '処理の結果を読み取れませんでした']);
    // Under the file's own name, its warnings without that name in front.
    assert.deepEqual(q.items[3].warnings, ['分類 64 の点が 12 点あります。', '独自形式の属性があります', 'warned.las は 2 回']);
    assert.deepEqual(commands, Array(5).fill('run_batch_import'));
  });

  test('an export written with a warning is done, its warning kept with its file', async () => {
    const q = new BatchQueue();
    q.folder = '/out';
    q.mode = 'export';
    q.format = 'las';
    q.add(['/p/a.pcproj', '/p/b.pcproj']);
    const warning = '「/out/a.las」を書き出しましたが、フォルダー「/out」の変更をディスクに書き込めませんでした（ディスクの読み書きに失敗しました）';
    const result = await q.run(async (command, args) => (args.project === '/p/a.pcproj' ? { ok: true, warning } : { ok: true }));
    assert.deepEqual(result, { done: 2, failed: 0, warned: 1 });
    assert.deepEqual(q.items.map((i) => i.warnings), [[warning], []]);
  });

  test('refuses an empty list or no folder', () => {
    const q = new BatchQueue();
    assert.throws(() => q.jobs(), { message: MSG_BATCH_NO_FILES });
    q.add(['/a.las']);
    assert.throws(() => q.jobs(), { message: MSG_BATCH_NO_FOLDER });
  });
});

// A segment file in memory: "PCSG", version, header length, header, labels.
function segFile(labels, points = labels.length, header = JSON.stringify({ points })) {
  const text = new TextEncoder().encode(header);
  const out = new Uint8Array(12 + text.length + labels.length * 4);
  out.set(new TextEncoder().encode('PCSG'));
  const view = new DataView(out.buffer);
  view.setUint32(4, 1, true);
  view.setUint32(8, text.length, true);
  out.set(text, 12);
  labels.forEach((v, i) => view.setUint32(12 + text.length + 4 * i, v, true));
  return out;
}
const rangeOf = (bytes) => async (b, e) => bytes.slice(b, e).buffer;

describe('segment file', () => {
  test('reads a node\'s piece numbers by its first point', async () => {
    const bytes = segFile([5, 6, 7, SEG_NONE]);
    const seg = await openSegments(rangeOf(bytes), bytes.length, 4);
    assert.deepEqual(Array.from(await seg.read(1, 3)), [6, 7, SEG_NONE]);
    assert.equal(pieceOf(6), 6);
    assert.throws(() => pieceOf(SEG_NONE), { message: MSG_NO_PIECE });
  });

  test('damaged files are refused with a message', async () => {
    const good = segFile([1, 2]);
    const rows = [
      [good.slice(0, 8), 2, MSG_SEG_TRUNCATED],
      [Uint8Array.from([...new TextEncoder().encode('XXXX'), ...good.slice(4)]), 2, MSG_SEG_NOT],
      [good.slice(0, good.length - 1), 2, MSG_SEG_TRUNCATED],
      [good, 3, /点数が点群と一致しません/],
      [segFile([1], 1, '[1]'), 1, /ヘッダー/],
    ];
    for (const [bytes, points, message] of rows) {
      await assert.rejects(openSegments(rangeOf(bytes), bytes.length, points), { message });
    }
  });
});

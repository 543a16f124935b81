// The edit model: the log as the tools replay it, the selection as operations (kept to
// the classes shown and unlocked and to the clip box), undo, the filters (bands, clip box,
// locks), the refusals that leave the log as it was, and the unsaved state that follows
// the log.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  EditSession, editLogOf, MSG_LASSO_SHORT, MSG_NOTHING_SELECTED, MSG_NOTHING_TO_UNDO, MSG_READ_ONLY,
} from '../src/edit_session.js';
import {
  ClipBox, clipLeastSize, depthBand, depthRange, intensityRange, MSG_BAND_ORDER, MSG_CLIP_EMPTY, MSG_INTENSITY_ORDER, pointsBox,
} from '../src/selection_filters.js';
import { savedPart, unsaved } from '../src/unsaved_changes.js';
import { clipInside, replayEdits } from '../src/edit_replay.js';
import { insideClip, sumTallies, tallyNode } from '../src/node_tally.js';
import { recordColumns } from '../src/point_records.js';

const identity = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
// Orthographic identity camera on a 200 x 200 viewport: x, y in [-1, 1] map to pixels.
const camera = { view: identity, proj: identity, width: 200, height: 200 };
const square = (x0, y0, x1, y1) => [[x0, y0], [x1, y0], [x1, y1], [x0, y1]];

// Five points on a row at x = -0.8 .. 0.8, depth 1 .. 5, intensity 100 .. 500.
function points() {
  return {
    x: Float32Array.from([-0.8, -0.4, 0, 0.4, 0.8]), y: new Float32Array(5),
    z: Float32Array.from([-1, -2, -3, -4, -5]), intensity: Uint16Array.from([100, 200, 300, 400, 500]),
    classes: Uint8Array.from([1, 1, 2, 1, 1]),
  };
}
const maskOf = (s, p) => Array.from(s.selectionMask(p));
const base = () => Uint8Array.from([1, 1, 2, 1, 1]);

describe('selection', () => {
  test('lasso adds, Alt lasso takes away, invert and clear', () => {
    const s = new EditSession(), p = points();
    s.lasso(square(0, 0, 110, 200), camera);
    assert.deepEqual(maskOf(s, p), [1, 1, 1, 0, 0]);
    s.lasso(square(0, 0, 40, 200), camera, { subtract: true });
    assert.deepEqual(maskOf(s, p), [0, 1, 1, 0, 0]);
    s.invert();
    assert.deepEqual(maskOf(s, p), [1, 0, 0, 1, 1]);
    s.clearSelection();
    assert.deepEqual(maskOf(s, p), [0, 0, 0, 0, 0]);
  });

  test('locked classes, depth band, intensity range and clip box narrow a lasso', () => {
    const all = square(0, 0, 200, 200);
    const cases = [
      [{ excludeClasses: [2] }, [1, 1, 0, 1, 1]],
      [{ band: depthBand(25, 75, 1, 5) }, [0, 1, 1, 1, 0]],
      [{ intensity: intensityRange(40, 80, 500) }, [0, 1, 1, 1, 0]],
      [{ clip: Object.assign(new ClipBox({ min: [-0.5, -1, -5], max: [0.5, 1, 0] })).matrix() }, [0, 1, 1, 1, 0]],
    ];
    for (const [filters, expected] of cases) {
      const s = new EditSession();
      s.lasso(all, camera, { filters });
      assert.deepEqual(maskOf(s, points()), expected, JSON.stringify(filters));
    }
  });

  test('refused input leaves selection and log as they were', () => {
    const s = new EditSession({ editLog: [{ targetClass: 5, ops: [{ op: 'all' }] }] });
    const before = JSON.stringify(s.projectDocument({}));
    const rows = [
      [() => s.lasso([[10, 10]], camera), MSG_LASSO_SHORT],
      [() => s.lasso([[0, 0], [1, 1], [NaN, 2]], camera), MSG_LASSO_SHORT],
      [() => s.classify(2), MSG_NOTHING_SELECTED],
      [() => s.lasso(square(0, 0, 1, 1), camera, { filters: { band: depthBand(80, 20, 0, 10) } }), MSG_BAND_ORDER],
      [() => intensityRange(90, 10, 500), MSG_INTENSITY_ORDER],
      [() => new ClipBox({ min: [0, 0, 0], max: [1, 0, 1] }).matrix(), MSG_CLIP_EMPTY],
    ];
    for (const [act, message] of rows) assert.throws(act, { message });
    assert.equal(s.hasSelection, false);
    assert.equal(JSON.stringify(s.projectDocument({})), before);
  });
});

// The shared edit vectors: the log each row below must save, the points and the classes
// every tool's replay of that log gives.
const vectorsUrl = new URL('../../../modules/tavrel/tests/edit_vectors.json', import.meta.url);
const vectors = new Map(JSON.parse(readFileSync(vectorsUrl, 'utf-8')).cases.map((c) => [c.name, c]));

describe('a selection keeps to what can be seen and selected', () => {
  const hidden = [64, 65];
  // The clip box about the origin, side 1, and moved half a side along x.
  const box = new ClipBox({ min: [-0.5, -0.5, -0.5], max: [0.5, 0.5, 0.5] });
  const first = box.matrix();
  box.set({ center: [0.5, 0, 0] });
  const moved = box.matrix();
  // [name, vector, the scope as the lasso is drawn, the scopes after it, selected points]
  const rows = [
    ['a class hidden after the lasso', 'selection-leaves-out-a-class-hidden-after-it',
      { excludeClasses: hidden }, [{ excludeClasses: [2, ...hidden] }], 2],
    ['a class locked after the lasso', 'selection-leaves-out-a-class-locked-after-it',
      { excludeClasses: hidden }, [{ excludeClasses: [1, ...hidden] }], 1],
    ['a class hidden after the lasso and shown again', 'selection-gets-back-a-class-shown-again',
      { excludeClasses: hidden }, [{ excludeClasses: [2, ...hidden] }, { excludeClasses: hidden }], 3],
    ['the box switched on after the lasso', 'selection-kept-to-a-box-switched-on-after-it',
      { excludeClasses: hidden }, [{ excludeClasses: hidden, clip: moved }], 2],
    ['the box moved after a lasso kept to it', 'selection-kept-to-a-box-moved-after-it',
      { excludeClasses: hidden, clip: first }, [{ excludeClasses: hidden, clip: moved }], 2],
  ];
  for (const [name, vector, atLasso, later, selected] of rows) {
    test(name, () => {
      const v = vectors.get(vector);
      const p = {
        x: Float64Array.from(v.points.x), y: Float64Array.from(v.points.y), z: Float64Array.from(v.points.z),
        intensity: Float64Array.from(v.points.intensity), classes: Uint8Array.from(v.points.class),
      };
      const s = new EditSession();
      s.setScope(atLasso);
      s.lasso(square(50, 50, 150, 150), camera, { filters: atLasso });
      for (const scope of later) assert.equal(s.setScope(scope), true);
      // The counter counts the selection as it now stands; the classify changes just those points.
      assert.equal(maskOf(s, p).reduce((a, b) => a + b, 0), selected, 'selected');
      s.classify(9);
      const changed = s.applyLast(p);
      assert.equal(changed.indices.length, selected, 'classified');
      assert.deepEqual(Array.from(p.classes), v.expected);
      // The saved log is the vector's, which the tools replay to the same classes.
      assert.deepEqual(s.projectDocument({}).editLog, v.groups);
    });
  }

  test('a scope like the one in force changes nothing, and a selection made under it stays as it was made', () => {
    const s = new EditSession();
    assert.equal(s.setScope({ excludeClasses: [65, 64, 64] }), true);
    assert.equal(s.setScope({ excludeClasses: hidden }), false);
    s.lasso(square(0, 0, 200, 200), camera, { filters: { excludeClasses: hidden } });
    s.lasso(square(0, 0, 40, 200), camera, { subtract: true, filters: { excludeClasses: hidden } });
    assert.deepEqual(s.selectionOps(), s.ops);
    s.setScope({ excludeClasses: [2, ...hidden], clip: moved });
    // What takes points away is left as it was: it takes nothing the scope lets in.
    assert.deepEqual(s.selectionOps()[1], s.ops[1]);
  });
});

describe('classify, delete and undo', () => {
  test('groups go to the log in the tools\' form and undo takes them back', () => {
    const s = new EditSession(), p = points();
    s.lasso(square(0, 0, 110, 200), camera);
    s.classify(6);
    s.applyLast(p);
    s.lasso(square(130, 0, 200, 200), camera);
    s.deleteSelected();
    const lastChange = s.applyLast(p);
    assert.deepEqual(Array.from(lastChange.indices).sort(), [3, 4]);
    assert.deepEqual(Array.from(p.classes), [6, 6, 6, 64, 64]);
    const doc = s.projectDocument({ classes: {} });
    assert.deepEqual(doc.origin, [0, 0, 0]);
    assert.deepEqual(doc.editLog.map((g) => g.targetClass), [6, 64]);
    assert.equal(doc.editLog[0].ops[0].op, 'add');
    assert.deepEqual(Object.keys(doc.editLog[0].ops[0]).sort(), ['height', 'op', 'polygon', 'proj', 'view', 'width']);
    assert.equal(s.editCount, 2);
    const q = points();
    s.replayOnto(q, base());
    s.undo();
    // From what the group changed, and by replaying the log: the same classes.
    assert.deepEqual(Array.from(s.undoOnto(q, base(), lastChange)), [6, 6, 6, 1, 1]);
    assert.deepEqual(Array.from(s.replayOnto(p, base())), [6, 6, 6, 1, 1]);
    s.undo();
    assert.deepEqual(Array.from(s.replayOnto(p, base())), [1, 1, 2, 1, 1]);
    assert.throws(() => s.undo(), { message: MSG_NOTHING_TO_UNDO });
  });

  test('the page on the records\' integers gives the tools\' classes on float64 coordinates', () => {
    const origin = [1000, -20, 300];
    const scale = [0.001, 0.001, 0.01], offset = [999.5, -20.25, 299];
    // Points near the lasso's edge at x = 0 (pixel 100), at depths 1 .. 5.
    const raw = Int32Array.from([499, 250, 96, 500, 250, 86, 501, 250, 76, 502, 250, 66, 498, 250, 56]);
    const page = { raw, scale, offset, intensity: Uint16Array.from([1, 2, 3, 4, 5]), classes: Uint8Array.from([1, 1, 2, 1, 1]) };
    const s = new EditSession({ origin });
    s.lasso(square(0, 0, 100, 200), camera, { filters: { excludeClasses: [2] } });
    s.classify(3);
    s.applyLast(page);
    const at = (k) => Float64Array.from({ length: 5 }, (_, i) => raw[3 * i + k] * scale[k] + offset[k]);
    const tools = { x: at(0), y: at(1), z: at(2), intensity: page.intensity, classes: Uint8Array.from([1, 1, 2, 1, 1]) };
    replayEdits(tools, origin, s.projectDocument({}).editLog);
    assert.deepEqual(Array.from(page.classes), Array.from(tools.classes));
    assert.deepEqual(Array.from(page.classes), [3, 1, 2, 1, 3]); // x = 0 lies on the right edge: outside
  });

  test('a read-only project refuses edits; a reopened log is undone group by group', () => {
    const ro = new EditSession({ readOnly: true });
    ro.selectAll();
    assert.throws(() => ro.classify(2), { message: MSG_READ_ONLY });
    const roLog = new EditSession({ readOnly: true, editLog: [{ targetClass: 2, ops: [] }] });
    assert.throws(() => roLog.undo(), { message: MSG_READ_ONLY });
    assert.equal(roLog.editCount, 1);
    const loaded = new EditSession({ editLog: editLogOf({ editLog: [{ targetClass: 2, ops: [] }, 'junk'] }) });
    assert.equal(loaded.editCount, 1);
    loaded.undo();
    assert.equal(loaded.canUndo, false);
    assert.equal(loaded.editCount, 0);
  });
});

describe('nodes that arrive after the edits', () => {
  // Twelve points on a row at x = -0.88 .. 0.88 (pixels 12 .. 188), in three nodes of
  // four; the log classifies x < 0 as 6, the selection holds pixels 60 .. 160.
  const N = 12;
  const row = (indices) => ({
    x: Float64Array.from(indices, (i) => -0.88 + 0.16 * i), y: new Float64Array(indices.length),
    z: Float64Array.from(indices, (i) => -1 - i / 4), intensity: Uint16Array.from(indices, (i) => 100 * i),
    classes: Uint8Array.from(indices, (i) => (i % 5 === 0 ? 2 : 1)),
  });
  const nodes = [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]];
  function session() {
    const s = new EditSession();
    s.lasso(square(0, 0, 100, 200), camera, { filters: { excludeClasses: [2] } });
    s.classify(6);
    s.lasso(square(60, 0, 160, 200), camera);
    return s;
  }
  // What the arrived points show, replayed on them as one set.
  function whole(s, indices) {
    const p = row(indices);
    replayEdits(p, s.origin, s.groups);
    const mask = s.selectionMask(p);
    return sumTallies([tallyNode(p.classes, mask)]);
  }

  test('each arriving node is counted with the log and the selection replayed on it', () => {
    const s = session();
    const arrived = [];
    const tallies = [];
    for (const indices of nodes) {
      const p = row(indices);
      const { selected } = s.showNode(p);
      tallies.push(tallyNode(p.classes, selected));
      arrived.push(...indices);
      assert.deepEqual(sumTallies(tallies), whole(s, arrived), `after ${arrived.length} points`);
    }
    const all = sumTallies(tallies);
    assert.equal(all.points, N);
    assert.equal(all.selected, 7); // pixels 60 .. 160: points 3 .. 9
    assert.deepEqual(Object.fromEntries(all.classCounts), { 1: 5, 2: 3, 6: 4 });
  });

  test('a classification and its undo are counted again on the nodes that have it', () => {
    const s = session();
    const loaded = nodes.slice(0, 2).map((indices) => {
      const p = row(indices);
      const base = p.classes.slice();
      return { p, base, mask: s.showNode(p).selected };
    });
    s.classify(9);
    const changes = loaded.map(({ p }) => s.applyLast(p));
    const counted = () => sumTallies(loaded.map(({ p }) => tallyNode(p.classes, s.selectionMask(p))));
    assert.deepEqual(counted(), whole(s, [...nodes[0], ...nodes[1]]));
    assert.equal(counted().classCounts.get(9), 5);
    s.undo();
    loaded.forEach(({ p, base }, k) => s.undoOnto(p, base, changes[k]));
    assert.deepEqual(counted(), whole(s, [...nodes[0], ...nodes[1]]));
    assert.equal(counted().classCounts.get(9), undefined);
  });
});

describe('clip box', () => {
  test('rotated box keeps its faces, the pad sends and thins along the view', () => {
    const box = new ClipBox({ min: [-1, -1, -1], max: [1, 1, 1] });
    const q = Math.SQRT1_2;
    box.set({ size: [4, 1, 1], rotation: [0, 0, q, q] }); // long axis turned onto y
    assert.equal(box.contains([0, 1.9, 0]), true);
    assert.equal(box.contains([1.9, 0, 0]), false);
    box.thickness(0.5, [0, 1, 0]);
    assert.deepEqual(box.size, [2, 1, 1]);
    assert.equal(box.stepText(), '送り 2.00 m');
    box.send(1, [0, 1, 0]);
    assert.ok(Math.abs(box.center[1] - 2) < 1e-12);
    box.reset({ min: [0, 0, 0], max: [2, 2, 2] });
    assert.deepEqual(box.center, [1, 1, 1]);
    assert.equal(box.stepText(), '送り –');
  });

  // The handle's scale dragged past the centre gives a size of 0 or below; the box keeps
  // its least size and still clips and selects.
  for (const [name, size] of [['past the centre', [-0.5, 2, 2]], ['onto the centre', [0, 2, 2]], ['all axes at once', [-3, -3, 0]],
    ['to no number', [NaN, 2, 2]]]) {
    test(`a handle dragged ${name} leaves the box at its least size`, () => {
      const box = new ClipBox({ min: [-1, -1, -1], max: [1, 1, 1] }, 0.25);
      box.set({ size });
      assert.deepEqual(box.size, size.map((s) => (s > 0.25 ? s : 0.25)));
      assert.equal(box.usable, true);
      assert.equal(box.contains([0.1, 0, 0]), true);
      assert.equal(box.contains([0.2, 0, 0]), false);
    });
  }

  test('the pad thins the box no further than its least size, as the handle does', () => {
    const box = new ClipBox({ min: [0, 0, 0], max: [40, 40, 0.004] }, 0.05);
    for (let i = 0; i < 12; ++i) box.thickness(0.5, [0, 0, -1]);
    assert.deepEqual(box.size, [40, 40, 0.05]);
    assert.equal(box.stepText(), '送り 0.050 m');
    assert.equal(box.contains([20, 20, 0.002]), true);
    for (let i = 0; i < 12; ++i) box.thickness(0.5, [1, 0, 0]);
    assert.deepEqual(box.size, [0.05, 40, 0.05]);
    box.thickness(2, [1, 0, 0]);
    assert.deepEqual(box.size, [0.1, 40, 0.05]);
  });

  test('a flat cloud gets a box of the least size around it', () => {
    const box = new ClipBox({ min: [0, 0, 5], max: [2, 2, 5] }, 0.25);
    assert.deepEqual(box.size, [2, 2, 0.25]);
    assert.equal(box.contains([1, 1, 5]), true);
    box.set({ size: [2, 2, 1] });
    box.reset({ min: [0, 0, 5], max: [2, 2, 5] });
    assert.deepEqual(box.size, [2, 2, 0.25]);
  });

  test('the least size is the point spacing, else a thousandth of the cloud', () => {
    const box = { min: [0, 0, -5], max: [400, 300, 20] };
    assert.equal(clipLeastSize(0.3, box), 0.3);
    assert.equal(clipLeastSize(null, box), 0.4);
    assert.equal(clipLeastSize(null, { min: [1, 1, 1], max: [1, 1, 1] }), 1e-3);
  });

  // The box reset over a cloud holds every point as the page tests it: the float32
  // positions in the page's count (node_tally.js) and in the shader (emulated in float32),
  // and the float64 coordinates of the edits (edit_replay.js). A cloud of records (format
  // 6) whose extremes lie at the header's box, or past it by up to half a step.
  const f32 = Math.fround;
  const shaderInside = (m, [x, y, z]) => [0, 1, 2].every((r) => Math.abs(
    f32(f32(f32(f32(f32(m[r]) * x) + f32(f32(m[r + 4]) * y)) + f32(f32(m[r + 8]) * z)) + f32(m[r + 12]))) <= 0.5);
  function cloud({ scale, offset, origin, lo, hi, count, unrounded = 0 }) {
    let s = 11;
    const rand = () => { s = (s * 1103515245 + 12345) % 2147483648; return s / 2147483648; };
    const raws = Array.from({ length: count }, (_, i) => [0, 1, 2].map((k) => (i < 2
      ? [lo, hi][i][k] : lo[k] + Math.floor(rand() * (hi[k] - lo[k] + 1)))));
    const records = new Uint8Array(30 * count);
    const view = new DataView(records.buffer);
    raws.forEach((r, i) => r.forEach((v, k) => view.setInt32(30 * i + 4 * k, v, true)));
    const columns = recordColumns(records, { pdrf: 6, pointLength: 30, count, scale, offset, origin });
    // A header that took its box from the coordinates before they were rounded to the step.
    const at = (r, k, inward) => r[k] * scale[k] + offset[k] - origin[k] + inward * unrounded * scale[k];
    const header = { min: [0, 1, 2].map((k) => at(lo, k, 1)), max: [0, 1, 2].map((k) => at(hi, k, -1)) };
    return { columns, header, coords: raws.map((r) => r.map((v, k) => v * scale[k] + offset[k] - origin[k])) };
  }
  const terrain = { scale: [0.001, 0.001, 0.001], offset: [500000, 4000000, 0], count: 2000 };
  for (const [name, c] of [
    ['a terrain sample about its centre', { ...terrain, origin: [500137, 4000137, 185], lo: [-13, -23, 7376], hi: [273908, 274242, 363059] }],
    ['a survey 40 km wide about its centre', { ...terrain, origin: [500000, 4000000, 0], lo: [-20000099, -19999876, 20000], hi: [20000335, 19999960, 80311] }],
    ['a header box from coordinates before their rounding', { scale: [0.01, 0.01, 0.01], offset: [0, 0, 0], origin: [300, 200, 10],
      lo: [1001, 2003, 101], hi: [50007, 40009, 3001], count: 2000, unrounded: 0.4 }],
  ]) {
    test(`${name}: the box reset over it holds every point`, () => {
      const { columns, header, coords } = cloud(c);
      const missed = (box) => {
        const m = new ClipBox(box).matrix();
        let n = 0;
        for (let i = 0; i < columns.count; ++i) {
          const position = Array.from(columns.position.subarray(3 * i, 3 * i + 3));
          n += !insideClip(m, columns.position, i) + !shaderInside(m, position) + !clipInside(m, ...coords[i]);
        }
        return n;
      };
      assert.ok(missed(header) > 0, 'the header\'s box alone leaves extremes out');
      const box = pointsBox(header, c.scale);
      assert.equal(missed(box), 0);
      // Wider by less than a step and a millionth of the distance from the origin.
      for (let k = 0; k < 3; ++k) {
        const reach = c.scale[k] + 1e-6 * Math.max(-header.min[k], header.max[k]);
        assert.ok(header.min[k] - box.min[k] < reach && box.max[k] - header.max[k] < reach, `axis ${k}`);
      }
    });
  }

  test('depth range of a box seen by a camera', () => {
    assert.deepEqual(depthRange(identity, [0, 0, -5], [1, 1, -1]), { dmin: 1, dmax: 5 });
  });
});

describe('unsaved state', () => {
  const group = (targetClass) => ({ targetClass, ops: [{ op: 'all' }] });
  // A project as opened: its document as the bundle holds it, and the page's edit session.
  function opened(document) {
    const edits = new EditSession({ origin: document.origin, editLog: editLogOf(document) });
    const session = { project: { ...document }, saved: savedPart(document), readOnly: false };
    // What the page does on every change of the log.
    const logChanged = () => { session.project = edits.projectDocument(session.project); };
    return { session, edits, logChanged };
  }
  const select = (edits) => edits.selectAll();

  test('follows the log: undo back to the saved log is saved, an edit away from it is not', () => {
    const { session, edits, logChanged } = opened({ origin: [1, 2, 3], editLog: [group(6)], view: { a: 1 } });
    assert.equal(unsaved(session), false);
    select(edits);
    edits.classify(2);
    logChanged();
    assert.equal(unsaved(session), true);
    edits.undo();
    logChanged();
    assert.equal(unsaved(session), false);
    edits.undo();
    logChanged();
    assert.equal(unsaved(session), true, 'a group the bundle holds taken back');
    select(edits);
    edits.classify(6);
    logChanged();
    assert.equal(unsaved(session), false, 'the same log again');
    select(edits);
    edits.classify(2);
    logChanged();
    session.saved = savedPart(session.project);
    assert.equal(unsaved(session), false, 'saved');
    edits.undo();
    logChanged();
    assert.equal(unsaved(session), true, 'undo past what was saved');
  });

  test('a run or pieces the bundle does not hold, or an origin it lacks, are unsaved; read-only is never', () => {
    const rows = [
      ['run', { overlayFile: '/c/overlay.ovl' }, true],
      ['pieces', { segFile: '/c/segment.seg' }, true],
      ['new origin', { project: { origin: [5, 5, 5], editLog: [] } }, true],
      ['read-only with pieces', { segFile: '/c/segment.seg', readOnly: true }, false],
      ['as opened', {}, false],
    ];
    for (const [name, change, expected] of rows) {
      const { session } = opened({ editLog: [] });
      assert.equal(unsaved({ ...session, ...change }), expected, name);
    }
    assert.equal(unsaved(null), false);
  });
});

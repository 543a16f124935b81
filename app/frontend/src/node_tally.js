// The counts of one loaded node, kept with it: points per class and selected points. A
// node is counted when it arrives (after the edit log and the selection were replayed on
// it) and again when its classes or its selection change, so the totals over the drawn
// nodes follow loading without going over every point at each refresh.

// classes: the node's class per point; selected: its selection mask, or null for none.
export function tallyNode(classes, selected = null) {
  const perClass = new Uint32Array(256);
  for (let i = 0; i < classes.length; ++i) perClass[classes[i]] += 1;
  let chosen = 0;
  if (selected) for (let i = 0; i < selected.length; ++i) chosen += selected[i];
  return { points: classes.length, perClass, selected: chosen };
}

// The sum of several tallies: points, points per class code (codes with none left out)
// and selected points.
export function sumTallies(tallies) {
  const perClass = new Float64Array(256);
  let points = 0;
  let selected = 0;
  for (const t of tallies) {
    points += t.points;
    selected += t.selected;
    for (let code = 0; code < 256; ++code) perClass[code] += t.perClass[code];
  }
  const classCounts = new Map();
  perClass.forEach((n, code) => { if (n) classCounts.set(code, n); });
  return { points, classCounts, selected };
}

// Points per class of one node inside a clip box (its matrix as the shader takes it: the
// origin-relative position into the unit cube about 0), from the node's float32
// positions. box: the node's bounds; a node wholly inside or outside is counted without
// looking at its points.
export function clipTally(position, classes, clip, box, perClass) {
  const rows = [0, 1, 2].map((r) => {
    const c = [0, 1, 2].map((k) => (box.min[k] + box.max[k]) / 2);
    const h = [0, 1, 2].map((k) => (box.max[k] - box.min[k]) / 2);
    const centre = clip[r] * c[0] + clip[4 + r] * c[1] + clip[8 + r] * c[2] + clip[12 + r];
    const reach = Math.abs(clip[r]) * h[0] + Math.abs(clip[4 + r]) * h[1] + Math.abs(clip[8 + r]) * h[2];
    return [centre - reach, centre + reach];
  });
  const margin = 1e-6;
  if (rows.some(([lo, hi]) => lo > 0.5 + margin || hi < -0.5 - margin)) return new Uint32Array(256);
  if (rows.every(([lo, hi]) => lo >= -0.5 + margin && hi <= 0.5 - margin)) return perClass;
  const out = new Uint32Array(256);
  for (let i = 0; i < classes.length; ++i) if (insideClip(clip, position, i)) out[classes[i]] += 1;
  return out;
}

// Whether point i of float32 positions lies inside the clip box (as the shader tests it).
export function insideClip(clip, position, i) {
  const x = position[3 * i], y = position[3 * i + 1], z = position[3 * i + 2];
  return Math.abs(clip[0] * x + clip[4] * y + clip[8] * z + clip[12]) <= 0.5
    && Math.abs(clip[1] * x + clip[5] * y + clip[9] * z + clip[13]) <= 0.5
    && Math.abs(clip[2] * x + clip[6] * y + clip[10] * z + clip[14]) <= 0.5;
}

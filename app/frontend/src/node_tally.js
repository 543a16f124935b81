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

// Which class counts the class list shows. The program knows the whole project's counts
// where a tool read every point: the import's conversion (which the program writes into the
// new project's document under IMPORT_CLASSES), each processing run's result and the overlay's header. Such
// counts hold while they describe the classes as they stand: no edit since, and for the
// import's no overlay (a processing run) since. Otherwise the list counts the drawn points,
// and says so.

// The project document's key for the import's points per class code ({"2": n, ...}).
export const IMPORT_CLASSES = 'importClasses';

// `value` ({code text: points}) as a Map code -> points, or null when it is no such object
// or its points do not add up to `total` (counts of some other cloud).
export function classCountsOf(value, total) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const counts = new Map();
  let sum = 0;
  for (const [key, n] of Object.entries(value)) {
    const code = Number(key);
    if (!(Number.isInteger(code) && code >= 0 && code <= 255 && String(code) === key) || !Number.isSafeInteger(n) || n < 0) return null;
    if (n) counts.set(code, n);
    sum += n;
  }
  return sum === total ? counts : null;
}

// The whole project's counts of its classes before the edit log, or null when unknown:
// with an overlay, a run's own result (runCounts) or the overlay's header; without one,
// the import's.
export function wholeClassCounts({ overlay = null, runCounts = null, project = null, total }) {
  return classCountsOf(overlay ? runCounts ?? overlay.classes : project?.[IMPORT_CLASSES], total);
}

// The list's counts: {counts, whole}. whole: wholeClassCounts; editCount: groups in the
// edit log; drawn: the drawn nodes' tally ({points, classCounts}); total: the cloud's points.
export function shownClassCounts({ whole, editCount, drawn, total }) {
  const everyPoint = drawn.points === total;
  if (whole && !editCount && !everyPoint) return { counts: whole, whole: true };
  return { counts: drawn.classCounts, whole: everyPoint };
}

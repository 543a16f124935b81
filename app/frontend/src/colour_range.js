// The colour range of height and intensity colouring. The automatic range runs from the
// 1st to the 99th percentile of the points the user sees (hidden classes and points
// outside the clip box left out), so that a few outliers (noise hundreds of metres up, a
// saturated intensity) do not squeeze the data into one colour. The two range sliders span the whole data range: the automatic range takes the middle of their
// track and each outlying tail a tenth at its end, so the range can still be widened to
// every point.

export const AUTO_QUANTILES = [0.01, 0.99];
export const SLIDER_STEPS = 1000;
const TAIL_STEPS = 100;
const MAX_SAMPLES = 1 << 16;

// The [lo, hi] quantiles of the values in `sources` ({array, first, stride, keep, count}:
// every stride-th item from first; with keep(k), only the items k it keeps, `count` of
// them), from at most `maxSamples` of them taken evenly; null when there are none.
export function sampledQuantiles(sources, [qlo, qhi] = AUTO_QUANTILES, maxSamples = MAX_SAMPLES) {
  const items = ({ array, first = 0, stride = 1 }) => Math.max(0, Math.ceil((array.length - first) / stride));
  const counts = sources.map((source) => (source.keep ? source.count : items(source)));
  const total = counts.reduce((a, b) => a + b, 0);
  if (!total) return null;
  const every = Math.max(1, Math.ceil(total / maxSamples));
  const sample = new Float64Array(Math.ceil(total / every));
  let taken = 0;
  let before = 0; // items kept in the sources before this one
  sources.forEach((source, s) => {
    const { array, first = 0, stride = 1, keep } = source;
    // The rank, among this source's items kept, of its next sample.
    let next = (every - (before % every)) % every;
    if (!keep) {
      for (; next < counts[s]; next += every) sample[taken++] = array[first + next * stride];
    } else {
      for (let k = 0, rank = 0, n = items(source); k < n && rank < counts[s]; ++k) {
        if (!keep(k)) continue;
        if (rank === next && taken < sample.length) {
          sample[taken++] = array[first + k * stride];
          next += every;
        }
        rank += 1;
      }
    }
    before += counts[s];
  });
  if (!taken) return null;
  const sorted = sample.subarray(0, taken).sort();
  const at = (q) => {
    const x = q * (sorted.length - 1);
    const i = Math.floor(x);
    return i + 1 < sorted.length ? sorted[i] + (sorted[i + 1] - sorted[i]) * (x - i) : sorted[i];
  };
  return [at(qlo), at(qhi)];
}

// The automatic ranges of height and of intensity (over 65535, as the shader takes it),
// each null without points: over the points the user sees, node by node as
// PointStore.seenPoints gives them ({columns, count, keep}).
export function automaticRanges(seen) {
  const nodes = [...seen];
  const z = sampledQuantiles(nodes.map(({ columns, count, keep }) => ({ array: columns.position, first: 2, stride: 3, count, keep })));
  const i = sampledQuantiles(nodes.map(({ columns, count, keep }) => ({ array: columns.intensity, count, keep })));
  return { height: z, intensity: i && [i[0] / 65535, i[1] / 65535] };
}

// The sliders' scale for the data range `full` and the automatic range `auto` within it:
// value(position) and position(value), piecewise linear through (0, full lo), (100, auto
// lo), (900, auto hi) and (1000, full hi); a tail with no data beyond the automatic range
// leaves its steps to the middle.
export function sliderScale(full, auto = full) {
  const lo = full[0];
  const hi = full[1] > full[0] ? full[1] : full[0] + 1e-9;
  const alo = Math.min(Math.max(auto[0], lo), hi);
  const ahi = Math.min(Math.max(auto[1], alo), hi);
  const knots = [[0, lo]];
  if (alo > lo) knots.push([TAIL_STEPS, alo]);
  if (ahi < hi && ahi > alo) knots.push([SLIDER_STEPS - TAIL_STEPS, ahi]);
  knots.push([SLIDER_STEPS, hi]);
  const through = (from, to, x) => {
    const k = Math.max(1, knots.findIndex((p) => p[from] >= x));
    const [a, b] = [knots[k - 1], knots[k]];
    const span = b[from] - a[from];
    return span > 0 ? a[to] + ((b[to] - a[to]) * (x - a[from])) / span : a[to];
  };
  return {
    value: (position) => through(0, 1, Math.min(Math.max(position, 0), SLIDER_STEPS)),
    position: (value) => Math.round(through(1, 0, Math.min(Math.max(value, lo), hi))),
  };
}

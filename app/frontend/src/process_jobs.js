// The "処理" tab's jobs: parameters of ground extraction, noise removal, duplicate
// thinning, segmentation and bake as the processing tool reads them, the noise removal's
// hint, and the history that lets "↶ 処理を元に戻す" restore the overlay that was current
// before the last run.
//
// Every run writes the same overlay file of the per-process cache (the next run and a
// member extraction overwrite it), so the previous overlay cannot be kept by its path.
// The history keeps instead how the current overlay came to be: the project's own
// overlay (or the records' classes) and the runs since, each with its parameters and
// edit groups. Undo drops the last run and rebuilds the overlay from that recipe (the
// tools give the same classes for the same input), while the page shows the previous
// classes at once from the bytes it kept.

export const GROUND_METHODS = ['smrf', 'csf'];
export const SMRF_PRESETS = {
  standard: { window: 18, slope: 0.15, threshold: 0.5, cell: 1.0 },
  flat: { window: 12, slope: 0.1, threshold: 0.3, cell: 1.0 },
  slope: { window: 18, slope: 0.4, threshold: 0.6, cell: 1.0 },
  forest: { window: 24, slope: 0.3, threshold: 0.45, cell: 1.0 },
  urban: { window: 33, slope: 0.15, threshold: 0.5, cell: 1.0 },
};
export const CSF_PRESETS = {
  grass: { resolution: 0.5, rigidness: 3, threshold: 0.15, hdiff: 0.3 },
  standard: { resolution: 0.5, rigidness: 2, threshold: 0.3, hdiff: 0.3 },
  forest: { resolution: 0.8, rigidness: 2, threshold: 0.4, hdiff: 0.5 },
  slope: { resolution: 0.5, rigidness: 1, threshold: 0.3, hdiff: 0.5 },
};
// Radius (m) by data kind; minimum neighbours by strength.
export const ROR_RADIUS = { air: 1.5, uav: 0.5, slam: 0.1 };
export const ROR_MIN_K = { weak: 2, mid: 4, strong: 8 };

// Lower bounds of the advanced fields (the form's own limits).
const FIELD_MIN = {
  window: 1, slope: 0, threshold: 0, cell: 0.1, resolution: 0.1, hdiff: 0, radius: 0.01, min_k: 1, voxel: 0.001,
};

export const msgField = (name) => `「${name}」には ${FIELD_MIN[name]} 以上の数を入れてください`;
export const MSG_RIGIDNESS = '「布の硬さ」は 1〜3 の整数で指定してください';
export const MSG_CSF_THRESHOLD = '「threshold (m)」には 0.01 以上の数を入れてください';
export const MSG_SEG_HEIGHT = '「地面からの高さ」は 2〜200 cm で指定してください';
export const MSG_NO_PROCESS_UNDO = '元に戻せる処理がありません';

function number(name, value, min = FIELD_MIN[name]) {
  const v = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < min) throw new Error(msgField(name));
  return v;
}

// Ground parameters: the preset's values with the advanced fields the user changed.
export function groundParams({ method, preset, fields = {}, elm = false }) {
  if (!GROUND_METHODS.includes(method)) throw new Error(`地面の方式が不明です: ${method}`);
  const presets = method === 'smrf' ? SMRF_PRESETS : CSF_PRESETS;
  const values = { ...(presets[preset] ?? Object.values(presets)[0]) };
  for (const [key, value] of Object.entries(fields)) if (value !== '' && value !== null && value !== undefined) values[key] = value;
  const params = { method, elm: Boolean(elm) };
  if (method === 'smrf') {
    for (const key of ['window', 'slope', 'threshold', 'cell']) params[key] = number(key, values[key]);
  } else {
    for (const key of ['resolution', 'hdiff']) params[key] = number(key, values[key]);
    const t = Number(values.threshold);
    if (!(t >= 0.01)) throw new Error(MSG_CSF_THRESHOLD);
    params.threshold = t;
    const r = Number(values.rigidness);
    if (!Number.isInteger(r) || r < 1 || r > 3) throw new Error(MSG_RIGIDNESS);
    params.rigidness = r;
  }
  return params;
}

export function denoiseParams({ kind, level, radius, minK }) {
  const r = radius === '' || radius === undefined || radius === null ? ROR_RADIUS[kind] : radius;
  const k = minK === '' || minK === undefined || minK === null ? ROR_MIN_K[level] : minK;
  const minKValue = number('min_k', k);
  if (!Number.isInteger(minKValue)) throw new Error(msgField('min_k'));
  return { radius: number('radius', r), min_k: minKValue };
}

// Past this share of the points marked, the hint warns that the radius is too small.
const MUCH_MARKED = 0.25;

// What the noise removal will take.
export const denoiseRule = (radius, minK) => `半径 ${radius} m 以内の点が ${minK} 点未満ならノイズ`;

// The rule; and, when it would mark much of the cloud, how much
// and what fits instead: the data kind of the least radius that does not (kindLabels:
// kind -> the list's label; kind: the one chosen). share(radius) -> Promise of the share
// of the points a run with this radius and minK marks (noise_forecast.js); none without a
// project.
export async function denoiseHint({ radius, minK, share = null, kind = null, kindLabels = {} }) {
  const rule = denoiseRule(radius, minK);
  if (!share) return rule;
  const marked = await share(radius);
  if (!(marked >= MUCH_MARKED)) return rule;
  let fits = null;
  for (const k of Object.keys(ROR_RADIUS).sort((a, b) => ROR_RADIUS[a] - ROR_RADIUS[b])) {
    if (ROR_RADIUS[k] > radius && await share(ROR_RADIUS[k]) < MUCH_MARKED) {
      fits = k;
      break;
    }
  }
  const label = `「${kindLabels[fits] ?? fits}」`;
  let advice = '半径を大きくするか、除去の強さを弱めてください';
  if (fits && fits !== kind) advice = `データの種類は${label}が合います`;
  else if (fits) advice = `半径を${label}の ${ROR_RADIUS[fits]} m に戻してください`;
  return `${rule}。このデータでは点の約 ${Math.round(marked * 100)} % がノイズになります。${advice}`;
}

// The advanced fields a ground preset fills: element id -> value.
export function presetFields(method, preset) {
  const presets = method === 'smrf' ? SMRF_PRESETS : CSF_PRESETS;
  const values = presets[preset] ?? Object.values(presets)[0];
  return Object.fromEntries(Object.entries(values).map(([key, value]) => [`${method}_${key}`, value]));
}

export function dedupParams(voxel) { return { voxel: number('voxel', voxel) }; }

export function segmentParams({ heightCm, sensor, grain }) {
  const h = Number(heightCm);
  if (!Number.isFinite(h) || h < 2 || h > 200) throw new Error(MSG_SEG_HEIGHT);
  return { hagMin: h / 100, sensor: sensor === 'uav' ? 'uav' : 'slam', grain: ['coarse', 'fine'].includes(grain) ? grain : 'normal' };
}

// The arguments of `run_process` for one run on the overlay route: the current overlay
// (if any) as the input's classes, the edit log applied first.
export function processArgs({ input, op, params, origin, groups, overlayIn, seg }) {
  const args = { input, op, params, origin, groups: groups ?? [], overlayOut: true };
  if (overlayIn) args.overlayIn = overlayIn;
  if (seg) args.seg = seg;
  return args;
}

// The runs "↶ 処理を元に戻す" undoes.
const UNDOABLE = ['ground', 'denoise', 'dedup'];

// How the current overlay came to be; see the head of this file.
export class ProcessHistory {
  // base: 'bundle' when the project's own overlay holds the classes, 'records' otherwise.
  constructor(base = 'records') {
    this.base = base;
    this.runs = []; // [{op, params, groups, undoable, previousBytes}]
  }

  // Whether the overlay of the cache is a run's result the project does not hold yet.
  get unsaved() { return this.runs.length > 0; }
  get canUndo() { return this.runs.some((r) => r.undoable); }

  // Records a finished run. undoable: ground, denoise and dedup (the button undoes those;
  // a bake is the user's own edits made final); previousBytes: the overlay classes shown
  // before the run, when the page kept them.
  add({ op, params, groups, previousBytes = null, undoable = UNDOABLE.includes(op) }) {
    this.runs.push({ op, params, groups, undoable, previousBytes });
  }

  // Plan of the undo: the runs to redo from the base, in order, and the classes to show.
  // One step only: after an undo, the run before it is not undone by the button.
  undo() {
    const last = this.runs.at(-1);
    if (!last?.undoable) throw new Error(MSG_NO_PROCESS_UNDO);
    this.runs.pop();
    for (const r of this.runs) r.undoable = false;
    return {
      base: this.base,
      redo: this.runs.map(({ op, params, groups }) => ({ op, params, groups })),
      restoredGroups: last.groups,
      previousBytes: last.previousBytes,
    };
  }

  // The project now holds the current overlay (a save with it).
  saved() {
    this.base = this.runs.length ? 'bundle' : this.base;
    this.runs = [];
  }
}

// Colour ramps for height and intensity, and the class table: the ASPRS class names and
// colours the viewer shows, with the two classes the editor uses for removed points.

// Control points [t, r, g, b] of each ramp of "配色", in the list's order.
const RAMPS = [
  [[0, 0, 0, 255], [0.25, 0, 255, 255], [0.5, 0, 255, 0], [0.75, 255, 255, 0], [1, 255, 0, 0]],
  [[0, 68, 1, 84], [0.25, 59, 82, 139], [0.5, 33, 145, 140], [0.75, 94, 201, 98], [1, 253, 231, 37]],
  [[0, 36, 94, 160], [0.2, 60, 150, 90], [0.45, 150, 190, 90], [0.7, 180, 140, 80], [0.9, 140, 110, 90], [1, 250, 250, 250]],
];

// 256 RGBA entries of ramp `index`.
export function rampPixels(index) {
  const stops = RAMPS[index] ?? RAMPS[0];
  const out = new Uint8Array(256 * 4);
  for (let i = 0; i < 256; ++i) {
    const t = i / 255;
    let k = 0;
    while (k < stops.length - 2 && t > stops[k + 1][0]) ++k;
    const [t0, ...a] = stops[k];
    const [t1, ...b] = stops[k + 1];
    const f = Math.min(1, Math.max(0, (t - t0) / (t1 - t0)));
    for (let c = 0; c < 3; ++c) out[4 * i + c] = Math.round(a[c] + (b[c] - a[c]) * f);
    out[4 * i + 3] = 255;
  }
  return out;
}

export const DELETED_CLASS = 64;
export const DUPLICATE_CLASS = 65;

// code -> [name, colour]
export const CLASSES = new Map([
  [0, ['未分類（作成時）', '#a0a0a0']],
  [1, ['未分類', '#c8c8c8']],
  [2, ['地面', '#a0522d']],
  [3, ['下草・低木', '#90ee90']],
  [4, ['中木', '#32cd32']],
  [5, ['高木', '#006400']],
  [6, ['建物', '#ff8c00']],
  [7, ['ノイズ（低）', '#ff00ff']],
  [8, ['キーポイント', '#ffff00']],
  [9, ['水面', '#1e90ff']],
  [10, ['鉄道', '#8b4513']],
  [11, ['道路', '#708090']],
  [12, ['重なり', '#ffd700']],
  [13, ['電線（ガード）', '#ffe4b5']],
  [14, ['電線', '#ffff66']],
  [15, ['送電塔', '#ff4500']],
  [16, ['接続部', '#daa520']],
  [17, ['橋', '#b0c4de']],
  [18, ['ノイズ（高）', '#ee82ee']],
  [DELETED_CLASS, ['削除済み', '#ff3030']],
  [DUPLICATE_CLASS, ['重複点', '#00ced1']],
]);

export const className = (code) => CLASSES.get(code)?.[0] ?? `クラス ${code}`;

// A colour for codes without an entry: spread over the hue circle, stable per code.
export function classColour(code) {
  const known = CLASSES.get(code);
  if (known) return known[1];
  const hue = (code * 137.508) % 360;
  return `hsl(${hue.toFixed(0)}, 70%, 60%)`;
}

// Classes hidden until the user shows them: removed points stay out of sight.
export const HIDDEN_BY_DEFAULT = new Set([DELETED_CLASS, DUPLICATE_CLASS]);

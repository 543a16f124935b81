// Measurements between picked points, in true coordinates (the project's origin added
// back in float64), and their texts at millimetre precision.

export const MEASURES = {
  distance: { points: 2, title: '直線距離' },
  height: { points: 2, title: '高低差' },
  horizontal: { points: 2, title: '水平距離' },
  point: { points: 1, title: '点の座標' },
};

export const trueCoordinates = (relative, origin) => relative.map((v, i) => v + origin[i]);

const mm = (v) => v.toFixed(3);

// Rows [label, text] for the measure `kind` of the true points `p`.
export function measureRows(kind, p) {
  if (kind === 'point') {
    const [x, y, z] = p[0];
    return [['X', mm(x)], ['Y', mm(y)], ['Z', mm(z)]];
  }
  const [a, b] = p;
  const dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  const horizontal = Math.hypot(dx, dy);
  if (kind === 'height') return [['高低差', `${mm(dz)} m`], ['水平', `${mm(horizontal)} m`]];
  if (kind === 'horizontal') return [['水平距離', `${mm(horizontal)} m`], ['ΔX', mm(dx)], ['ΔY', mm(dy)]];
  const slope = Math.hypot(dx, dy, dz);
  const grade = horizontal > 0 ? `${((dz / horizontal) * 100).toFixed(1)} %` : '–';
  return [['直線距離', `${mm(slope)} m`], ['水平', `${mm(horizontal)} m`], ['高低差', `${mm(dz)} m`], ['勾配', grade]];
}

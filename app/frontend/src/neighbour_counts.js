// The radius outlier rule of the noise removal, counted over a set of points: a point is
// isolated when fewer than `minK` other points lie closer than `radius` (3-D, strictly
// closer, as the processing tool counts). Points are hashed into cubes of the radius's
// side, so a point's neighbours lie in the 27 cubes around it; the count of a point stops
// once it reaches minK. Runs in the decoder workers (NOISE_COUNT), off the page's thread.

// Cube numbers along an axis stay below this (a cloud wider than it in radii shares cubes,
// which only slows the count).
const CELL_MOST = 2 ** 30;

// The occupied cubes by their whole-number place: an open-addressing table, at most half
// full, giving each cube its number in the order first met.
class CubeTable {
  constructor(most) {
    let size = 4;
    while (size < 2 * most) size *= 2;
    this.mask = size - 1;
    this.slots = new Int32Array(size).fill(-1);
    this.places = new Int32Array(3 * most);
    this.count = 0;
  }

  slot(cx, cy, cz) {
    // The places mixed so that neighbouring cubes scatter over the table.
    let h = Math.imul(cx, 0x9E3779B1) + Math.imul(cy, 0x85EBCA77) + Math.imul(cz, 0xC2B2AE3D);
    h = Math.imul(h ^ (h >>> 16), 0x7FEB352D);
    h = Math.imul(h ^ (h >>> 15), 0x846CA68B);
    h ^= h >>> 16;
    for (let s = h & this.mask; ; s = (s + 1) & this.mask) {
      const c = this.slots[s];
      if (c < 0 || (this.places[3 * c] === cx && this.places[3 * c + 1] === cy && this.places[3 * c + 2] === cz)) return s;
    }
  }

  find(cx, cy, cz) { return this.slots[this.slot(cx, cy, cz)]; }

  add(cx, cy, cz) {
    const s = this.slot(cx, cy, cz);
    if (this.slots[s] < 0) {
      this.slots[s] = this.count;
      this.places.set([cx, cy, cz], 3 * this.count);
      this.count += 1;
    }
    return this.slots[s];
  }
}

// Roles of the points handed in: a neighbour only, or a sample the run may mark (classes 0
// and 1, which the run turns into noise) or may not (any other class, which it keeps).
export const NEIGHBOUR = 0;
export const SAMPLE_KEPT = 1;
export const SAMPLE_MARKABLE = 2;

// position: x, y, z of each point (any array); role: one of the above per point.
// Gives {samples, isolated, marked}: the samples, those isolated, those isolated the run
// would mark.
export function countIsolated({ position, role, radius, minK }) {
  const n = role.length;
  const out = { samples: 0, isolated: 0, marked: 0 };
  if (n === 0) return out;
  const min = [Infinity, Infinity, Infinity];
  for (let i = 0; i < 3 * n; ++i) if (position[i] < min[i % 3]) min[i % 3] = position[i];
  const cellOf = new Int32Array(3 * n);
  for (let i = 0; i < 3 * n; ++i) cellOf[i] = Math.min(CELL_MOST, Math.floor((position[i] - min[i % 3]) / radius));
  const cubes = new CubeTable(n);
  const cubeOf = new Int32Array(n);
  for (let i = 0; i < n; ++i) cubeOf[i] = cubes.add(cellOf[3 * i], cellOf[3 * i + 1], cellOf[3 * i + 2]);
  // Each cube's points in a row: start[c] to start[c + 1] of `members`.
  const start = new Int32Array(cubes.count + 1);
  for (let i = 0; i < n; ++i) start[cubeOf[i] + 1] += 1;
  for (let c = 0; c < cubes.count; ++c) start[c + 1] += start[c];
  const fill = start.slice(0, cubes.count);
  const members = new Int32Array(n);
  for (let i = 0; i < n; ++i) members[fill[cubeOf[i]]++] = i;

  const r2 = radius * radius;
  for (let i = 0; i < n; ++i) {
    if (role[i] === NEIGHBOUR) continue;
    out.samples += 1;
    const x = position[3 * i];
    const y = position[3 * i + 1];
    const z = position[3 * i + 2];
    const cx = cellOf[3 * i];
    const cy = cellOf[3 * i + 1];
    const cz = cellOf[3 * i + 2];
    let found = 0;
    search: for (let dx = -1; dx <= 1; ++dx) {
      for (let dy = -1; dy <= 1; ++dy) {
        for (let dz = -1; dz <= 1; ++dz) {
          const c = cubes.find(cx + dx, cy + dy, cz + dz);
          if (c < 0) continue;
          for (let m = start[c]; m < start[c + 1]; ++m) {
            const j = members[m];
            if (j === i) continue;
            const ex = position[3 * j] - x;
            const ey = position[3 * j + 1] - y;
            const ez = position[3 * j + 2] - z;
            if (ex * ex + ey * ey + ez * ez < r2 && ++found >= minK) break search;
          }
        }
      }
    }
    if (found < minK) {
      out.isolated += 1;
      if (role[i] === SAMPLE_MARKABLE) out.marked += 1;
    }
  }
  return out;
}

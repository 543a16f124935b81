// Airborne clouds for the noise forecast's tests, made here from a seed: scan lines (points
// close along a line, lines farther apart), holes where no pulse came back (water, shadows),
// tree crowns whose returns scatter in height, lone points above; the octree the builder
// makes of them (every node thinned to one point per cell of its lattice, the rest passed
// down); and the noise removal's rule counted plainly over all points, as the run counts.
import { nodeKey } from '../src/hierarchy.js';

// A small seeded generator (mulberry32): the same cloud on every run.
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// side: metres; along, across: spacing on a scan line and between lines (metres); zigzag:
// lines swept to and fro, so that two lines meet at one side and lie twice `across` apart
// at the other (the mean spacing kept); jitter:
// each point moved by up to this share of the spacings; holes: circles without points
// [{x, y, r}]; crowns: share of pulses returned by a crown 3-20 m above the ground; lone:
// share of points 30-100 m above; ground: the class of ground returns (crown and lone ones
// are 1). Ground is a gentle slope with ripples. Gives {x, y, z, classes} (plain arrays).
export function airborne({
  side, along, across, zigzag = false, jitter = 0.3, holes = [], crowns = 0, lone = 0, ground = 1, seed = 1,
}) {
  const rnd = random(seed);
  const out = { x: [], y: [], z: [], classes: [] };
  const surface = (x, y) => 0.05 * x + 0.02 * y + 1.5 * Math.sin(x / 23) * Math.cos(y / 17);
  for (let line = 0; line * across < side; ++line) {
    for (let k = 0; k * along < side; ++k) {
      const x = (k + (rnd() - 0.5) * 2 * jitter) * along;
      const sweep = !zigzag ? 0 : line % 2 === 0 ? x / side - 0.5 : 0.5 - x / side;
      const y = (line + sweep + (rnd() - 0.5) * 2 * jitter) * across;
      if (holes.some((h) => (x - h.x) ** 2 + (y - h.y) ** 2 < h.r * h.r)) continue;
      let z = surface(x, y) + (rnd() - 0.5) * 0.06;
      let code = ground;
      const u = rnd();
      if (u < lone) {
        z += 30 + 70 * rnd();
        code = 1;
      } else if (u < lone + crowns) {
        z += 3 + 17 * rnd();
        code = 1;
      }
      out.x.push(x);
      out.y.push(y);
      out.z.push(z);
      out.classes.push(code);
    }
  }
  return out;
}

// An even field: points on a jittered square lattice `spacing` apart.
export const evenField = ({ side, spacing, seed = 1 }) => airborne({ side, along: spacing, across: spacing, seed });

// The octree of a cloud as the builder makes it: a node with more than maxNode points keeps
// one point per occupied cell of a grid³ lattice over its cube and passes the rest to its
// children. Gives {tree (as hierarchy.js gives it), columns: Map key -> {position,
// classification}}, positions relative to the cube's centre.
export function octreeOf(cloud, { grid = 32, maxNode = 1000 } = {}) {
  const n = cloud.x.length;
  const axes = [cloud.x, cloud.y, cloud.z];
  const lo = axes.map((a) => a.reduce((m, v) => Math.min(m, v), Infinity));
  const hi = axes.map((a) => a.reduce((m, v) => Math.max(m, v), -Infinity));
  const half = Math.max(...hi.map((v, k) => v - lo[k])) / 2 + 1e-3;
  const centre = lo.map((v, k) => (v + hi[k]) / 2);
  const point = (i) => [cloud.x[i] - centre[0], cloud.y[i] - centre[1], cloud.z[i] - centre[2]];
  const nodes = new Map();
  const columns = new Map();
  const build = (indices, d, x, y, z) => {
    const size = (2 * half) / 2 ** d;
    const min = [x, y, z].map((v) => -half + v * size);
    let kept = indices;
    let passed = [];
    if (indices.length > maxNode) {
      const seen = new Set();
      kept = [];
      for (const i of indices) {
        const cell = point(i).map((v, k) => Math.min(grid - 1, Math.floor(((v - min[k]) / size) * grid))).join();
        if (seen.has(cell)) passed.push(i);
        else {
          seen.add(cell);
          kept.push(i);
        }
      }
    }
    const node = {
      key: nodeKey(d, x, y, z), depth: d, x, y, z, pointCount: kept.length, min, max: min.map((v) => v + size), children: [], start: 0,
    };
    nodes.set(node.key, node);
    const position = new Float32Array(3 * kept.length);
    kept.forEach((i, j) => position.set(point(i), 3 * j));
    columns.set(node.key, { position, classification: Uint8Array.from(kept, (i) => cloud.classes[i]) });
    const octants = new Map();
    for (const i of passed) {
      const o = point(i).map((v, k) => (v - min[k] >= size / 2 ? 1 : 0));
      const at = o.join();
      if (!octants.has(at)) octants.set(at, { o, indices: [] });
      octants.get(at).indices.push(i);
    }
    passed = null;
    for (const { o, indices: inside } of octants.values()) {
      node.children.push(build(inside, d + 1, 2 * x + o[0], 2 * y + o[1], 2 * z + o[2]));
    }
    return node;
  };
  const root = build(Array.from({ length: n }, (_, i) => i), 0, 0, 0, 0);
  let start = 0;
  for (const node of nodes.values()) {
    node.start = start;
    start += node.pointCount;
  }
  return { tree: { nodes, root, totalPoints: start }, columns };
}

// The share of all points the run marks: points of class 0 or 1 with fewer than minK others
// closer than radius, counted by a sweep along x (not the forecast's hashing).
export function markedShare(cloud, radius, minK) {
  const n = cloud.x.length;
  const order = Array.from({ length: n }, (_, i) => i).sort((a, b) => cloud.x[a] - cloud.x[b]);
  const r2 = radius * radius;
  let marked = 0;
  for (let p = 0; p < n; ++p) {
    const i = order[p];
    if (cloud.classes[i] > 1) continue;
    let found = 0;
    for (const step of [-1, 1]) {
      for (let q = p + step; q >= 0 && q < n && Math.abs(cloud.x[order[q]] - cloud.x[i]) < radius && found < minK; q += step) {
        const j = order[q];
        if ((cloud.x[j] - cloud.x[i]) ** 2 + (cloud.y[j] - cloud.y[i]) ** 2 + (cloud.z[j] - cloud.z[i]) ** 2 < r2) found += 1;
      }
    }
    if (found < minK) marked += 1;
  }
  return marked / n;
}

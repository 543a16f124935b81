// How closely the project's points lie, read from its octree before any point is decoded:
// patches of the cloud with their points and density (points per square metre of scanned
// surface), and the typical spacing of neighbouring points.
//
// A node that has children was filled: it holds one point per occupied cell of its
// sampling lattice (cells of side `header.spacing` at the root, halved at each level) and
// passed the rest down. Its point count thus measures the surface it covers (count × cell
// side²), and the points of its subtree over that surface are the density there. The
// finer the cells, the truer the measure: in a coarse cell every point that lies alone
// (noise, a crown's scattered returns) counts as a whole cell of surface, and a slope fills
// several cells of a column (a 300,000-point terrain measured on its root's 2.8 m cells
// reads 1.1 m for 0.5 m). A lone point stays in the coarse node as its cell's one point,
// and the filled nodes below measure the rest on cells half as wide; so each branch of the
// tree is measured by its deepest filled node, over its subtree, and the points of the
// nodes above are taken to lie as those below. Even those cells are a few times the
// spacing (a node is filled only past a hundred thousand points), so the measure still
// reads a little wide where slopes and lone points abound. A branch beside a deeper one
// that was never filled (a sparse field beside a dense patch) holds its points whole in
// its shallow leaves: they are measured over the face of their cube, as far as it lies
// inside the header's box, so they count as the sparse points they are (a leaf at the
// cloud's edge, its cube only partly covered, reads sparser than it is). A cloud that fits
// in one node is measured so too, over the largest face of its box.

import { nodeBounds } from './hierarchy.js';

// The largest face of the part of a node's cube inside the header's box (the points'
// extremes): the surface a node that was never filled spreads its points over, as far as
// the octree tells.
function face(header, node) {
  const { min, max } = nodeBounds(header, node.depth, node.x, node.y, node.z, [0, 0, 0]);
  const [dx, dy, dz] = [0, 1, 2].map((i) => Math.max(0, Math.min(max[i], header.max[i]) - Math.max(min[i], header.min[i])));
  return Math.max(dx * dy, dx * dz, dy * dz);
}

// A branch with no filled node, measured over its cube's face.
function unfilledPatch(header, node, points, patches) {
  const area = face(header, node);
  if (points > 0 && area > 0) patches.push({ points, density: points / area });
}

// The patches of `node`'s subtree: each deepest filled node with the points of its
// subtree, and each branch beside a deeper one that was never filled (a sparse part of the
// cloud, held whole in shallow leaves) with its points over its face. Gives the points of
// the subtree and whether a filled node lies in it.
function measured(header, node, patches) {
  let points = node.pointCount;
  const branches = node.children.map((child) => ({ child, ...measured(header, child, patches) }));
  const filledBelow = branches.some((b) => b.filled);
  for (const b of branches) points += b.points;
  const filled = node.children.length > 0 && node.pointCount > 0;
  if (filled && !filledBelow) {
    const cell = header.spacing / 2 ** node.depth;
    patches.push({ points, density: points / (node.pointCount * cell * cell) });
  } else if (filledBelow) {
    for (const b of branches) if (!b.filled) unfilledPatch(header, b.child, b.points, patches);
  }
  return { points, filled: filled || filledBelow };
}

// [{points, density}] of the cloud (header: copc_header.js; tree: hierarchy.js); empty
// when nothing can be measured (no points, or a box without area).
export function densityPatches(header, tree) {
  const total = tree.totalPoints;
  if (!(total > 0)) return [];
  const patches = [];
  const lattice = Number.isFinite(header.spacing) && header.spacing > 0;
  if (!lattice || !measured(header, tree.root, patches).filled) unfilledPatch(header, tree.root, total, patches);
  return patches;
}

// The typical distance between neighbouring points (metres), or null without a measure.
export function pointSpacing(patches) {
  const points = patches.reduce((sum, p) => sum + p.points, 0);
  if (!(points > 0)) return null;
  const density = patches.reduce((sum, p) => sum + p.points * p.density, 0) / points;
  return density > 0 ? 1 / Math.sqrt(density) : null;
}

// How closely the project's points lie, read from its octree before any point is decoded:
// patches of the cloud with their points and density (points per square metre of scanned
// surface), the typical spacing of neighbouring points, and the share of points lying
// where a radius holds fewer neighbours than a count (what a noise removal would mark).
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
// reads a little wide where slopes and lone points abound. A cloud that fits in one node
// is measured over the largest face of its box.

// The deepest filled nodes as patches, each with the points of its subtree. Gives the
// points of `node`'s subtree and whether a filled node lies in it.
function deepestFilled(node, spacing, patches) {
  let points = node.pointCount;
  let filledBelow = false;
  for (const child of node.children) {
    const below = deepestFilled(child, spacing, patches);
    points += below.points;
    filledBelow ||= below.filled;
  }
  const filled = node.children.length > 0 && node.pointCount > 0;
  if (filled && !filledBelow) {
    const cell = spacing / 2 ** node.depth;
    patches.push({ points, density: points / (node.pointCount * cell * cell) });
  }
  return { points, filled: filled || filledBelow };
}

// [{points, density}] of the cloud (header: copc_header.js; tree: hierarchy.js); empty
// when nothing can be measured (no points, or a box without area).
export function densityPatches(header, tree) {
  const total = tree.totalPoints;
  if (!(total > 0)) return [];
  if (Number.isFinite(header.spacing) && header.spacing > 0) {
    const patches = [];
    deepestFilled(tree.root, header.spacing, patches);
    if (patches.length) return patches;
  }
  const [dx, dy, dz] = header.max.map((v, i) => v - header.min[i]);
  const face = Math.max(dx * dy, dx * dz, dy * dz);
  return face > 0 ? [{ points: total, density: total / face }] : [];
}

// The typical distance between neighbouring points (metres), or null without a measure.
export function pointSpacing(patches) {
  const points = patches.reduce((sum, p) => sum + p.points, 0);
  if (!(points > 0)) return null;
  const density = patches.reduce((sum, p) => sum + p.points * p.density, 0) / points;
  return density > 0 ? 1 / Math.sqrt(density) : null;
}

// Share of the points lying where a circle of `radius` holds on average fewer than `minK`
// other points: those a radius outlier test with these settings marks, most of them.
export function sparseShare(patches, radius, minK) {
  const points = patches.reduce((sum, p) => sum + p.points, 0);
  if (!(points > 0)) return 0;
  const sparse = patches.filter((p) => p.density * Math.PI * radius * radius < minK).reduce((sum, p) => sum + p.points, 0);
  return sparse / points;
}

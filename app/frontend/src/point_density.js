// How closely the project's points lie, read from its octree before any point is decoded:
// patches of the cloud with their points and density (points per square metre of scanned
// surface), the typical spacing of neighbouring points, and the share of points lying
// where a radius holds fewer neighbours than a count (what a noise removal would mark).
//
// A node that has children was filled: it holds one point per occupied cell of its
// sampling lattice (cells of side `header.spacing` at the root, halved at each level) and
// passed the rest down. Its point count thus measures the surface it covers (count × cell
// side²), and the points of its subtree over that surface are the density there. The
// deepest level whose filled nodes still hold most of the cloud gives the finest measure.
// A cloud that fits in one node is measured over the largest face of its box.

// A level measures the cloud when its filled nodes hold at least this share of the points.
const MOST = 0.5;

// Points of each node's subtree: the node's own and all below it.
function subtreePoints(root) {
  const points = new Map();
  const walk = (node) => {
    let n = node.pointCount;
    for (const child of node.children) n += walk(child);
    points.set(node, n);
    return n;
  };
  walk(root);
  return points;
}

// [{points, density}] of the cloud (header: copc_header.js; tree: hierarchy.js); empty
// when nothing can be measured (no points, or a box without area).
export function densityPatches(header, tree) {
  const total = tree.totalPoints;
  if (!(total > 0)) return [];
  if (Number.isFinite(header.spacing) && header.spacing > 0) {
    const below = subtreePoints(tree.root);
    const levels = [];
    for (const node of tree.nodes.values()) {
      if (!node.children.length || !(node.pointCount > 0)) continue;
      const cell = header.spacing / 2 ** node.depth;
      const points = below.get(node) ?? 0;
      (levels[node.depth] ??= []).push({ points, density: points / (node.pointCount * cell * cell) });
    }
    for (let depth = levels.length - 1; depth >= 0; --depth) {
      const patches = levels[depth] ?? [];
      if (patches.reduce((sum, p) => sum + p.points, 0) >= MOST * total) return patches;
    }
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

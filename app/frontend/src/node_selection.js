// Which octree nodes to draw: a pure function of the view, the tree and the budget.
// The walk starts at the root and always takes the node that looks largest on screen
// next (its bounding sphere's projected radius in pixels), skipping nodes outside the
// view and nodes smaller than `minPixels`, and stops at the first node that would
// exceed the point budget. A child is reached only through its chosen parent, so the
// coarse levels always come first and the picture fills in from the top down.

// view: {position: [x,y,z], planes: [[a,b,c,d] x6] (a·p+d >= 0 inside),
//        perspective: bool, fovY (radians), orthoHeight (world units shown vertically),
//        viewportHeight (px)}
export function projectedRadius(node, view) {
  const centre = [0, 1, 2].map((i) => (node.min[i] + node.max[i]) / 2);
  const radius = Math.hypot(...[0, 1, 2].map((i) => node.max[i] - node.min[i])) / 2;
  if (!view.perspective) return (radius / (view.orthoHeight / 2)) * (view.viewportHeight / 2);
  const distance = Math.hypot(...[0, 1, 2].map((i) => centre[i] - view.position[i]));
  if (distance <= radius) return Infinity;
  return (radius / (distance * Math.tan(view.fovY / 2))) * (view.viewportHeight / 2);
}

export function intersectsFrustum(node, planes) {
  for (const [a, b, c, d] of planes) {
    // The box corner farthest along the plane's normal.
    const x = a >= 0 ? node.max[0] : node.min[0];
    const y = b >= 0 ? node.max[1] : node.min[1];
    const z = c >= 0 ? node.max[2] : node.min[2];
    if (a * x + b * y + c * z + d < 0) return false;
  }
  return true;
}

// A binary heap of [priority, node], largest priority first.
class MaxHeap {
  constructor() { this.items = []; }
  get size() { return this.items.length; }
  push(item) {
    const a = this.items;
    a.push(item);
    for (let i = a.length - 1; i > 0;) {
      const p = (i - 1) >> 1;
      if (a[p][0] >= a[i][0]) break;
      [a[p], a[i]] = [a[i], a[p]];
      i = p;
    }
  }
  pop() {
    const a = this.items;
    const top = a[0];
    const last = a.pop();
    if (a.length) {
      a[0] = last;
      for (let i = 0; ;) {
        const l = 2 * i + 1, r = l + 1;
        let m = i;
        if (l < a.length && a[l][0] > a[m][0]) m = l;
        if (r < a.length && a[r][0] > a[m][0]) m = r;
        if (m === i) break;
        [a[m], a[i]] = [a[i], a[m]];
        i = m;
      }
    }
    return top;
  }
}

// Gives {nodes: [{node, priority}] in the order chosen, points: their sum}.
export function selectNodes(root, view, { budget, minPixels = 1 }) {
  const chosen = [];
  let points = 0;
  const heap = new MaxHeap();
  const consider = (node) => {
    if (!intersectsFrustum(node, view.planes)) return;
    const priority = projectedRadius(node, view);
    if (priority < minPixels) return;
    heap.push([priority, node]);
  };
  consider(root);
  while (heap.size) {
    const [priority, node] = heap.pop();
    if (points + node.pointCount > budget) break;
    points += node.pointCount;
    if (node.pointCount > 0) chosen.push({ node, priority });
    for (const child of node.children) consider(child);
  }
  return { nodes: chosen, points };
}

// The COPC hierarchy: every node of the octree with its chunk's place, point count,
// bounds and its first index in file point order (nodes by chunk offset), which is the
// order of the overlay's class array. Pages are followed to the end at open: the tree
// is small beside the points and the whole of it is needed for that order.
import { CopcError, PAGE_OUT_OF_PLACE, checkRange } from './copc_header.js';

const ENTRY = 32;
// No node holds more points than this: a lying count must not size an allocation.
export const MAX_NODE_POINTS = 4_000_000;
const MAX_PAGES = 100_000;
// What is wrong with a hierarchy, in the words the tools' check uses for it.
const NODE_OUTSIDE_CUBE = '階層に、立方体の外を指す節があります';
const NODE_COUNT_INVALID = '階層に、点数が正しくない節があります';
const NODE_TOO_LARGE = '階層に、一度に読み込める数より多くの点を持つ節があります';
const NODE_DATA_OUTSIDE = '階層に、ファイルの点データの外を指す節があります';

export const nodeKey = (d, x, y, z) => `${d}-${x}-${y}-${z}`;

function parseEntries(bytes) {
  if (bytes.byteLength % ENTRY !== 0) throw new CopcError(PAGE_OUT_OF_PLACE);
  const view = new DataView(bytes);
  const entries = [];
  for (let at = 0; at < bytes.byteLength; at += ENTRY) {
    entries.push({
      d: view.getInt32(at, true), x: view.getInt32(at + 4, true), y: view.getInt32(at + 8, true), z: view.getInt32(at + 12, true),
      offset: Number(view.getBigUint64(at + 16, true)),
      byteSize: view.getInt32(at + 24, true),
      pointCount: view.getInt32(at + 28, true),
    });
  }
  return entries;
}

// Bounds of a voxel key in coordinates relative to `origin`.
export function nodeBounds(header, d, x, y, z, origin) {
  const size = (2 * header.halfSize) / 2 ** d;
  const min = [0, 1, 2].map((i) => header.center[i] - header.halfSize + [x, y, z][i] * size - origin[i]);
  return { min, max: min.map((v) => v + size) };
}

// readRange(begin, end) -> ArrayBuffer. Gives {nodes: Map key -> node, root}.
export async function loadHierarchy(header, readRange, fileLength, origin) {
  const nodes = new Map();
  const pages = [header.rootHierarchy];
  const seen = new Set();
  while (pages.length) {
    const page = pages.pop();
    if (seen.has(page.offset)) throw new CopcError('階層ページが循環しています');
    if (seen.size >= MAX_PAGES) throw new CopcError('階層ページが多すぎます');
    seen.add(page.offset);
    checkRange(page, fileLength, PAGE_OUT_OF_PLACE);
    for (const e of parseEntries(await readRange(page.offset, page.offset + page.size))) {
      if (e.d < 0 || e.d > 30 || [e.x, e.y, e.z].some((v) => v < 0 || v >= 2 ** e.d)) {
        throw new CopcError(NODE_OUTSIDE_CUBE);
      }
      if (e.pointCount === -1) {
        pages.push({ offset: e.offset, size: e.byteSize });
        continue;
      }
      const key = nodeKey(e.d, e.x, e.y, e.z);
      if (e.pointCount < 0) throw new CopcError(NODE_COUNT_INVALID);
      if (e.pointCount > MAX_NODE_POINTS) throw new CopcError(NODE_TOO_LARGE);
      if (e.pointCount > 0) checkRange({ offset: e.offset, size: e.byteSize }, fileLength, NODE_DATA_OUTSIDE);
      nodes.set(key, { key, depth: e.d, x: e.x, y: e.y, z: e.z, offset: e.offset, byteSize: e.byteSize,
        pointCount: e.pointCount, ...nodeBounds(header, e.d, e.x, e.y, e.z, origin), children: [], start: 0 });
    }
  }
  const root = nodes.get(nodeKey(0, 0, 0, 0));
  if (!root) throw new CopcError('階層に根の節がありません');
  for (const node of nodes.values()) {
    if (node.depth === 0) continue;
    const parent = nodes.get(nodeKey(node.depth - 1, node.x >> 1, node.y >> 1, node.z >> 1));
    if (parent) parent.children.push(node);
  }
  // File point order: nodes with points by chunk offset.
  let start = 0;
  for (const node of [...nodes.values()].filter((n) => n.pointCount > 0).sort((a, b) => a.offset - b.offset)) {
    node.start = start;
    start += node.pointCount;
  }
  return { nodes, root, totalPoints: start };
}

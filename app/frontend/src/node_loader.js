// Loads the chosen nodes that are not cached yet: reads each chunk by byte range, takes
// its classes from the overlay when the project has one (and its piece numbers once a
// segment file is open: `segments`), and has the worker pool decode it and apply the
// edits to it (`edits`, edited_nodes.js: the workers hold the log and the selection; a node
// replayed under edits that changed meanwhile is replayed again), then hands the columns
// over. At most `concurrency` nodes load at once; a node that fails is reported once and
// not tried again until the project is reopened.
import { DECODE_NODE } from './worker_protocol.js';

const MSG_CLOSED = 'the project was closed';

export class NodeLoader {
  // copc: {header, readRange, origin}; overlay: from openOverlay or null; edits: a
  // EditedNodes, or null to take the nodes as decoded.
  constructor({ copc, overlay, pool, onLoaded, onFailed, concurrency = 4, edits = null }) {
    Object.assign(this, { copc, overlay, pool, onLoaded, onFailed, concurrency, edits });
    this.loading = new Set();
    this.failed = new Set();
    this.closed = false;
  }

  get active() { return this.loading.size; }

  // wanted: nodes in priority order; isCached(key) says which are there already.
  request(wanted, isCached) {
    for (const node of wanted) {
      if (this.loading.size >= this.concurrency) return;
      if (isCached(node.key) || this.loading.has(node.key) || this.failed.has(node.key)) continue;
      this.load(node);
    }
  }

  // A node's decoder request (its chunk, its base classes and piece numbers where the
  // project has them): {request, transfer}.
  async read(node) {
    const { header, readRange, origin } = this.copc;
    const [chunk, classes, seg] = await Promise.all([
      readRange(node.offset, node.offset + node.byteSize),
      this.overlay?.read(node.start, node.pointCount),
      this.segments?.read(node.start, node.pointCount),
    ]);
    const request = {
      chunk, pdrf: header.pdrf, pointLength: header.pointLength, count: node.pointCount,
      scale: header.scale, offset: header.offset, origin,
    };
    if (classes) request.classes = classes;
    if (seg) request.seg = seg;
    return { request, transfer: [chunk, classes?.buffer, seg?.buffer].filter(Boolean) };
  }

  async load(node) {
    this.loading.add(node.key);
    try {
      const columns = await this.decode(node);
      if (!this.closed) this.onLoaded(node, columns);
    } catch (error) {
      this.failed.add(node.key);
      if (!this.closed) this.onFailed(node, error);
    } finally {
      this.loading.delete(node.key);
    }
  }

  // A node's columns as the viewer gets them (the classes of the overlay with the edits),
  // without handing them over: what the noise forecast counts. Rejects once closed.
  async decode(node) {
    const { header } = this.copc;
    const { request, transfer } = await this.read(node);
    if (this.closed) throw new Error(MSG_CLOSED);
    this.edits?.sync(this.pool);
    let columns = await this.pool.request(DECODE_NODE, request, transfer);
    if (this.edits && !this.closed) columns = await this.edits.settle(this.pool, columns, header);
    if (this.closed) throw new Error(MSG_CLOSED);
    return columns;
  }

  close() { this.closed = true; }
}

// One node's points seen through one lasso camera: screen x and y in pixels (y down) and
// depth, by the tools' formulas in the tools' order, so every later comparison is the
// tools' own. A point on or behind the eye plane gets NaN, which no test passes.
//
// The points are also sorted into a grid of screen cells, so that an operation looks only
// at the points in the cells its polygon's rectangle covers: cell(v) never decreases as v
// grows, so a point inside the rectangle lies in a covered cell. Points whose position is
// infinite stay outside the cells and are looked at by every operation.

export const GRID = 64;

// A camera as the operations give it: view and projection (column-major), viewport size.
export class Camera {
  constructor(view, proj, width, height) {
    Object.assign(this, { view, proj, width, height });
    const bits = new Uint32Array(new Float64Array([...view, ...proj, width, height]).buffer);
    this.key = bits.join(',');
  }
}

function grow(array, n, Type) {
  return array && array.length >= n ? array : new Type(Math.max(n, 1024));
}

// Projection buffers, reused from node to node.
export class ScreenProjection {
  constructor() {
    this.camera = null;
    this.n = 0;
  }

  // X, Y, Z: origin-relative float64 coordinates of n points.
  project(camera, X, Y, Z, n) {
    this.camera = camera;
    this.n = n;
    this.sx = grow(this.sx, n, Float64Array);
    this.sy = grow(this.sy, n, Float64Array);
    this.depth = grow(this.depth, n, Float64Array);
    const { sx: SX, sy: SY, depth: D } = this;
    const [v0, v1, v2, , v4, v5, v6, , v8, v9, v10, , v12, v13, v14] = camera.view;
    const [p0, p1, , p3, p4, p5, , p7, p8, p9, , p11, p12, p13, , p15] = camera.proj;
    const { width, height } = camera;
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (let i = 0; i < n; ++i) {
      const x = X[i], y = Y[i], z = Z[i];
      const vx = v0 * x + v4 * y + v8 * z + v12;
      const vy = v1 * x + v5 * y + v9 * z + v13;
      const vz = v2 * x + v6 * y + v10 * z + v14;
      const cw = p3 * vx + p7 * vy + p11 * vz + p15;
      if (!(cw > 0)) {
        SX[i] = NaN;
        continue;
      }
      const sx = ((p0 * vx + p4 * vy + p8 * vz + p12) / cw * 0.5 + 0.5) * width;
      const sy = (1.0 - ((p1 * vx + p5 * vy + p9 * vz + p13) / cw * 0.5 + 0.5)) * height;
      SX[i] = sx;
      SY[i] = sy;
      D[i] = -vz;
      if (sx - sx === 0 && sy - sy === 0) {
        if (sx < x0) x0 = sx;
        if (sx > x1) x1 = sx;
        if (sy < y0) y0 = sy;
        if (sy > y1) y1 = sy;
      }
    }
    this.sortIntoGrid(x0, x1, y0, y1);
  }

  // order: the grid's points cell by cell (start[c] .. start[c + 1]), then those
  // projected to infinity (start[GRID * GRID] .. end); gx, gy, gd: their screen x, y and
  // depth in that order, so that a run of cells reads them in a row.
  sortIntoGrid(x0, x1, y0, y1) {
    const { n, sx: SX, sy: SY, depth: D } = this;
    this.x0 = x0;
    this.y0 = y0;
    this.xs = x1 > x0 && Number.isFinite(GRID / (x1 - x0)) ? GRID / (x1 - x0) : 0;
    this.ys = y1 > y0 && Number.isFinite(GRID / (y1 - y0)) ? GRID / (y1 - y0) : 0;
    this.cellOf = grow(this.cellOf, n, Int32Array);
    this.order = grow(this.order, n, Int32Array);
    const cells = GRID * GRID;
    const start = new Int32Array(cells + 2);
    const cellOf = this.cellOf;
    for (let i = 0; i < n; ++i) {
      const x = SX[i], y = SY[i];
      if (x - x === 0 && y - y === 0) cellOf[i] = this.row(y) * GRID + this.column(x);
      else cellOf[i] = Number.isNaN(x) || Number.isNaN(y) ? -1 : cells;
      if (cellOf[i] >= 0) start[cellOf[i] + 1] += 1;
    }
    for (let c = 0; c <= cells; ++c) start[c + 1] += start[c];
    const fill = start.slice(0, cells + 1);
    const order = this.order;
    for (let i = 0; i < n; ++i) if (cellOf[i] >= 0) order[fill[cellOf[i]]++] = i;
    const m = start[cells + 1];
    this.gx = grow(this.gx, m, Float64Array);
    this.gy = grow(this.gy, m, Float64Array);
    this.gd = grow(this.gd, m, Float64Array);
    const { gx, gy, gd } = this;
    for (let t = 0; t < m; ++t) {
      const i = order[t];
      gx[t] = SX[i];
      gy[t] = SY[i];
      gd[t] = D[i];
    }
    this.start = start;
    this.end = m;
  }

  column(x) { return Math.min(GRID - 1, Math.max(0, Math.floor((x - this.x0) * this.xs))); }

  row(y) { return Math.min(GRID - 1, Math.max(0, Math.floor((y - this.y0) * this.ys))); }
}

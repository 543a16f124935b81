"""From a COPC file to spill files, and back by tile with a buffer of neighbouring points."""
from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import NamedTuple

import numpy as np

import heskin

from ._columns import batch_columns
from ._grid import TileGrid
from ._spill import REC, SpillWriter, read_tile, tile_length

# Points a batch of nodes decoded at once holds at most (a larger node comes alone); three
# batches are alive while the spill runs.
SPILL_BATCH_POINTS: int = 2_000_000

# (gidx, x, y, z, intensity, cls) -> the classes to spill, one byte per point
Compose = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], np.ndarray]
# (gidx, x, y, z, cls, rn, nr) of the points as spilled; what it returns is ignored
Observe = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], object]


def spill_from_copc(in_path: str, workdir: str, grid: TileGrid, compose: Compose | None = None,
                    tag: str = "", observe: Observe | None = None, strip: float = 0.0) -> SpillWriter:
    """Every point of `in_path` into the spill file of its tile, tagged with its index in file
    point order; a few batches of nodes in memory at a time. `compose` and `observe` see a
    batch's points at once, `observe` as they are spilled, for figures over the whole file or
    work done on the way; `strip` splits the tiles' files for regions of that buffer
    (SpillWriter). On failure no spill file is left."""
    layout = heskin.read_layout(in_path)
    scales, offsets = layout["scales"], layout["offsets"]
    w = SpillWriter(workdir, grid, tag, strip)
    try:
        start = 0
        # The next batch decodes on lazrs's threads while this one is split and written.
        for _nodes, records in heskin.ahead(heskin.node_batches(in_path, layout, SPILL_BATCH_POINTS)):
            n = records.shape[0]
            if n == 0:
                continue
            cls = None
            if compose is not None or observe is not None:
                cls = _hooked_classes(records, start, scales, offsets, compose, observe)
            w.write(records, start, scales, offsets, cls)
            start += n
        w.close()  # the last rows reach their files: a failure to write them fails the spill
    except BaseException:
        w.cleanup()
        raise
    return w


def _hooked_classes(records: np.ndarray, start: int, scales: Sequence[float], offsets: Sequence[float],
                    compose: Compose | None, observe: Observe | None) -> np.ndarray | None:
    """The batch through the hooks: the classes `compose` gives (None without it), after
    `observe` has seen the points with them."""
    n = records.shape[0]
    gidx = np.arange(start, start + n, dtype=np.int64)
    c = batch_columns(records, scales, offsets)
    cls = c.cls
    composed = None
    if compose is not None:
        composed = np.ascontiguousarray(compose(gidx, c.x, c.y, c.z, c.intensity, cls), dtype=np.uint8)
        if composed.shape != (n,):
            raise ValueError(f"compose の結果が点数と合わない: {composed.shape} != ({n},)")
        cls = composed
    if observe is not None:
        observe(gidx, c.x, c.y, c.z, cls, c.rn, c.nr)
    return composed


def tile_reach(grid: TileGrid, buffer: float) -> int:
    """How many tiles away a point within `buffer` of a tile can lie."""
    if buffer > 0:
        return int(math.ceil(float(buffer) / grid.length))
    return 0


class _Span(NamedTuple):
    """Where a region reaches along one axis: from `low` (inclusive) to `high`, exclusive, or
    inclusive when `high` is set by the core's farthest point rather than by its tile's edge."""
    low: float
    high: float
    closed: bool

    def holds(self, v: np.ndarray) -> np.ndarray:
        return (v >= self.low) & ((v <= self.high) if self.closed else (v < self.high))


def _real_extent(w: SpillWriter, ix: int, iy: int, axis: int, part: int, scales: Sequence[float],
                 offsets: Sequence[float]) -> tuple[float, float] | None:
    """The smallest and largest real coordinate along `axis` (0: x, 1: y) of tile (ix, iy)'s
    points in its `part` along that axis (0: the low strip, 2: the high one; every point
    without strips), made real as the neighbours' columns are in region_records; None without
    any. The files are mapped, not read into memory."""
    parts = ((part,) if w.strip else (0, 1, 2), (0, 1, 2))
    low = high = None
    for path in w.part_paths(ix, iy, *(parts if axis == 0 else parts[::-1])):
        n = tile_length(path)
        if n:
            v = np.memmap(path, dtype=REC, mode="r", shape=(n,))["xy"[axis]]
            low = int(v.min()) if low is None else min(low, int(v.min()))
            high = int(v.max()) if high is None else max(high, int(v.max()))
    if low is None:
        return None
    # A negative scale turns the raw order round.
    ends = sorted(float(np.float64(v) * float(scales[axis]) + float(offsets[axis])) for v in (low, high))
    return ends[0], ends[1]


def _span(w: SpillWriter, ix: int, iy: int, axis: int, buffer: float, scales: Sequence[float],
          offsets: Sequence[float]) -> _Span:
    """The reach of tile (ix, iy)'s region along `axis`: its square grown by `buffer`, and on a
    side where it is the grid's last tile, `buffer` beyond its farthest point there. The edge
    tiles take every point beyond the grid (a file whose header box does not hold its points),
    and the neighbours' points within `buffer` of those belong to the region as much as any.
    With strips, the points beyond a low edge all lie in the low strip, beyond a high edge in
    the high one."""
    x0, x1, y0, y1 = w.grid.bounds(ix, iy)
    start, end = (x0, x1) if axis == 0 else (y0, y1)
    i, n = (ix, w.grid.nx) if axis == 0 else (iy, w.grid.ny)
    span = _Span(start - buffer, end + buffer, False)
    if i == 0:
        extent = _real_extent(w, ix, iy, axis, 0, scales, offsets)
        if extent is not None and extent[0] < start:
            span = span._replace(low=extent[0] - buffer)
    if i == n - 1:
        extent = _real_extent(w, ix, iy, axis, 2, scales, offsets)
        if extent is not None and extent[1] >= end:
            span = span._replace(high=extent[1] + buffer, closed=True)
    return span


def region_records(w: SpillWriter, ix: int, iy: int, buffer: float, scales: Sequence[float],
                   offsets: Sequence[float]) -> tuple[np.ndarray, slice]:
    """The records of the core tile and of the neighbouring tiles (visited by column, then row)
    within `buffer` of the core (its square grown by `buffer`, lower edges inclusive, upper
    exclusive; an edge tile's grown as far as its points lie beyond the grid, _span), and
    where among them the core tile's own lie (in one run). Of a neighbour only the strip facing
    the core is read when the spill's strips hold the buffer; the core's files, most of a
    region, are read straight into place."""
    grid = w.grid
    r = tile_reach(grid, buffer)
    own = w.part_paths(ix, iy)
    # In the order of the region: the core's files by name, the neighbours' points kept.
    pieces: list[str | np.ndarray] = []
    if r == 0 or grid.ntiles == 1:  # no neighbour to take points of
        pieces.extend(own)
    else:
        along_x, along_y = (_span(w, ix, iy, axis, buffer, scales, offsets) for axis in (0, 1))
        facing = r == 1 and buffer <= w.strip
        for jx in range(max(0, ix - r), min(grid.nx, ix + r + 1)):
            for jy in range(max(0, iy - r), min(grid.ny, iy + r + 1)):
                if (jx, jy) == (ix, iy):
                    pieces.extend(own)
                    continue
                paths = w.part_paths(jx, jy, _facing(jx - ix), _facing(jy - iy)) if facing else w.part_paths(jx, jy)
                for path in paths:
                    rec = read_tile(path)
                    x = rec["x"] * float(scales[0])
                    x += float(offsets[0])
                    keep = along_x.holds(x)
                    del x
                    y = rec["y"] * float(scales[1])
                    y += float(offsets[1])
                    keep &= along_y.holds(y)
                    if keep.any():
                        pieces.append(rec[keep])
    sizes = [tile_length(p) if isinstance(p, str) else p.size for p in pieces]
    out = np.empty(sum(sizes), dtype=REC)
    at, core = 0, None
    for piece, n in zip(pieces, sizes):
        if isinstance(piece, str):
            read_tile(piece, out[at:at + n])
            core = slice(at if core is None else core.start, at + n)
        else:
            out[at:at + n] = piece
        at += n
    return out, slice(0, 0) if core is None else core


def _facing(d: int) -> tuple[int, ...]:
    """The parts along one axis of a neighbour `d` tiles away that face the core."""
    return (2,) if d < 0 else (0,) if d > 0 else (0, 1, 2)

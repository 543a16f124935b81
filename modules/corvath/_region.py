"""From a COPC file to spill files, and back by tile with a buffer of neighbouring points."""
from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence

import numpy as np

from ._columns import OFF_CLASS, OFF_INTENSITY, OFF_X, OFF_Y, OFF_Z, raw_i32, raw_returns, raw_u16, real_xyz
from ._grid import TileGrid
from ._spill import REC, SpillWriter, read_tile

# (gidx, x, y, z, intensity, cls) -> the classes to spill, one byte per point
Compose = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], np.ndarray]
# (x, y, z, cls, rn, nr) of the points as spilled; what it returns is ignored
Observe = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], object]


def spill_from_copc(in_path: str, workdir: str, grid: TileGrid, compose: Compose | None = None,
                    tag: str = "", observe: Observe | None = None) -> SpillWriter:
    """Every point of `in_path` into the spill file of its tile, tagged with its index in file
    point order; one node in memory at a time. `observe` sees every node's points as they are
    spilled, for figures over the whole file. On failure no spill file is left."""
    import heskin

    layout = heskin.read_layout(in_path)
    scales, offsets = layout["scales"], layout["offsets"]
    w = SpillWriter(workdir, grid, tag)
    try:
        start = 0
        for _node, rec in heskin.node_reader(in_path, layout):
            n = rec.shape[0]
            if n == 0:
                continue
            gidx = np.arange(start, start + n, dtype=np.int64)
            start += n
            xi, yi, zi = raw_i32(rec, OFF_X), raw_i32(rec, OFF_Y), raw_i32(rec, OFF_Z)
            cls = rec[:, OFF_CLASS].copy()
            rn, nr = raw_returns(rec)
            x, y, z = real_xyz(xi, yi, zi, scales, offsets)
            if compose is not None:
                cls = np.ascontiguousarray(compose(gidx, x, y, z, raw_u16(rec, OFF_INTENSITY), cls), dtype=np.uint8)
                if cls.shape != (n,):
                    raise ValueError(f"compose の結果が点数と合わない: {cls.shape} != ({n},)")
            del rec
            if observe is not None:
                observe(x, y, z, cls, rn, nr)
            w.write(gidx, xi, yi, zi, cls, x, y, rn, nr)
    except BaseException:
        w.cleanup()
        raise
    w.close()
    return w


def tile_reach(grid: TileGrid, buffer: float) -> int:
    """How many tiles away a point within `buffer` of a tile can lie."""
    if buffer > 0:
        return int(math.ceil(float(buffer) / grid.length))
    return 0


def read_region(w: SpillWriter, ix: int, iy: int, buffer: float, scales: Sequence[float],
                offsets: Sequence[float]) -> np.ndarray:
    """The records of the core tile and of the neighbouring tiles (visited by column, then row)
    that lie inside the core square grown by `buffer` (lower edges inclusive, upper exclusive)."""
    grid = w.grid
    r = tile_reach(grid, buffer)
    if r == 0:
        return read_tile(w.path(ix, iy))
    x0, x1, y0, y1 = grid.bounds(ix, iy)
    parts: list[np.ndarray] = []
    for jx in range(max(0, ix - r), min(grid.nx, ix + r + 1)):
        for jy in range(max(0, iy - r), min(grid.ny, iy + r + 1)):
            path = w.path(jx, jy)
            if not os.path.exists(path):
                continue
            rec = read_tile(path)
            if (jx, jy) == (ix, iy):
                parts.append(rec)
                continue
            x = rec["x"] * float(scales[0])
            x += float(offsets[0])
            keep = (x >= x0 - buffer) & (x < x1 + buffer)
            del x
            y = rec["y"] * float(scales[1])
            y += float(offsets[1])
            keep &= (y >= y0 - buffer) & (y < y1 + buffer)
            if keep.any():
                parts.append(rec[keep])
    if not parts:
        return np.empty(0, dtype=REC)
    if len(parts) == 1:
        return parts[0]
    return np.concatenate(parts)

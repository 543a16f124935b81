"""From a COPC file to spill files, and back by tile with a buffer of neighbouring points."""
from __future__ import annotations

import math
from collections.abc import Callable, Sequence

import numpy as np

from ._columns import raw_returns, real_xyz, record_fields
from ._grid import TileGrid
from ._spill import REC, SpillWriter, read_tile

# (gidx, x, y, z, intensity, cls) -> the classes to spill, one byte per point
Compose = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], np.ndarray]
# (gidx, x, y, z, cls, rn, nr) of the points as spilled; what it returns is ignored
Observe = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray], object]


def spill_from_copc(in_path: str, workdir: str, grid: TileGrid, compose: Compose | None = None,
                    tag: str = "", observe: Observe | None = None, strip: float = 0.0) -> SpillWriter:
    """Every point of `in_path` into the spill file of its tile, tagged with its index in file
    point order; one node in memory at a time. `observe` sees every node's points as they are
    spilled, for figures over the whole file or work done on the way; `strip` splits the tiles' files for regions of
    that buffer (SpillWriter). On failure no spill file is left."""
    import heskin

    layout = heskin.read_layout(in_path)
    scales, offsets = layout["scales"], layout["offsets"]
    w = SpillWriter(workdir, grid, tag, strip)
    try:
        start = 0
        for _node, rec in heskin.node_reader(in_path, layout):
            n = rec.shape[0]
            if n == 0:
                continue
            gidx = np.arange(start, start + n, dtype=np.int64)
            start += n
            fields = record_fields(rec)
            xi, yi, zi = fields["x"], fields["y"], fields["z"]
            cls = fields["cls"].copy()
            rn, nr = raw_returns(rec)
            x, y, z = real_xyz(xi, yi, zi, scales, offsets)
            if compose is not None:
                cls = np.ascontiguousarray(compose(gidx, x, y, z, fields["intensity"].copy(), cls), dtype=np.uint8)
                if cls.shape != (n,):
                    raise ValueError(f"compose の結果が点数と合わない: {cls.shape} != ({n},)")
            if observe is not None:
                observe(gidx, x, y, z, cls, rn, nr)
            w.write(gidx, xi, yi, zi, cls, x, y, rn, nr)
            del rec, fields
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
    that lie inside the core square grown by `buffer` (lower edges inclusive, upper exclusive).
    Of a neighbour only the strip facing the core is read when the spill's strips hold the
    buffer."""
    grid = w.grid
    r = tile_reach(grid, buffer)
    if r == 0:
        return _read_all(w.part_paths(ix, iy)) if w.strip else read_tile(w.path(ix, iy))
    x0, x1, y0, y1 = grid.bounds(ix, iy)
    facing = r == 1 and buffer <= w.strip
    parts: list[np.ndarray] = []
    for jx in range(max(0, ix - r), min(grid.nx, ix + r + 1)):
        for jy in range(max(0, iy - r), min(grid.ny, iy + r + 1)):
            if (jx, jy) == (ix, iy):
                parts.extend(read_tile(p) for p in w.part_paths(jx, jy))
                continue
            paths = w.part_paths(jx, jy, _facing(jx - ix), _facing(jy - iy)) if facing else w.part_paths(jx, jy)
            for path in paths:
                rec = read_tile(path)
                x = rec["x"] * float(scales[0])
                x += float(offsets[0])
                keep = (x >= x0 - buffer) & (x < x1 + buffer)
                del x
                y = rec["y"] * float(scales[1])
                y += float(offsets[1])
                keep &= (y >= y0 - buffer) & (y < y1 + buffer)
                if keep.any():
                    parts.append(rec[keep])
    return _joined(parts)


def _facing(d: int) -> tuple[int, ...]:
    """The parts along one axis of a neighbour `d` tiles away that face the core."""
    return (2,) if d < 0 else (0,) if d > 0 else (0, 1, 2)


def _read_all(paths: list[str]) -> np.ndarray:
    return _joined([read_tile(p) for p in paths])


def _joined(parts: list[np.ndarray]) -> np.ndarray:
    if not parts:
        return np.empty(0, dtype=REC)
    if len(parts) == 1:
        return parts[0]
    return np.concatenate(parts)

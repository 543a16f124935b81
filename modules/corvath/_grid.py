"""The square tile grid of a tiled run: tiles laid out on multiples of a quantum `q`."""
from __future__ import annotations

import math
import struct
from typing import Any

import numpy as np
import tool_settings

# Read once at load: a bad value (not a whole number of at least 1) fails the tool before any
# operation starts, with tool_settings.SettingError.
TILE_POINTS: int = tool_settings.whole_number("LV_PROC_TILE_POINTS", 4000000)
# Largest share of the box one buffered tile may cover before tiling stops paying off.
TILE_BENEFIT_MAX: float = 0.6

# Quantum coordinates are int64; keep a margin so tile arithmetic never wraps.
_QUANTUM_LIMIT: float = 2.0**62


class TileGrid:
    """Tile (ix, iy) holds the points whose quantum coordinate floor(x / q) lies in
    [k0x + ix * steps, k0x + (ix + 1) * steps); the edge tiles also take everything outside."""

    def __init__(self, q: Any, k0x: Any, k0y: Any, steps: Any, nx: Any, ny: Any) -> None:
        self.q = float(q)
        self.k0x = int(k0x)
        self.k0y = int(k0y)
        self.steps = int(steps)
        self.nx = int(nx)
        self.ny = int(ny)

    @property
    def origin_x(self) -> float:
        return self.k0x * self.q

    @property
    def origin_y(self) -> float:
        return self.k0y * self.q

    @property
    def length(self) -> float:
        return self.steps * self.q

    @property
    def ntiles(self) -> int:
        return self.nx * self.ny

    def bounds(self, ix: int, iy: int) -> tuple[float, float, float, float]:
        """(x0, x1, y0, y1) of tile (ix, iy): x0 <= x < x1, y0 <= y < y1."""
        x0 = float(self.k0x + int(ix) * self.steps) * self.q
        y0 = float(self.k0y + int(iy) * self.steps) * self.q
        length = self.length
        return x0, x0 + length, y0, y0 + length

    def _axis(self, v: Any, k0: int, n: int) -> np.ndarray:
        a = np.asarray(v, dtype=np.float64)
        # Worked on flat, in place, then given the input's shape: a single number gives a
        # 0-d array (numpy's ufuncs would make it a scalar, which cannot be clipped in place).
        k = np.floor(a.reshape(-1) / self.q).astype(np.int64)
        k -= k0
        k //= self.steps
        np.clip(k, 0, n - 1, out=k)
        return k.reshape(a.shape)

    def index_of(self, x: Any, y: Any) -> tuple[np.ndarray, np.ndarray]:
        """Tile column and row of every (x, y), clamped into the grid."""
        return self._axis(x, self.k0x, self.nx), self._axis(y, self.k0y, self.ny)

    def __repr__(self) -> str:
        return (f"TileGrid(origin=({self.origin_x:.3f},{self.origin_y:.3f}), length={self.length:.3f}, "
                f"{self.nx}x{self.ny}, q={self.q:g})")


def check_quantum(q: Any, *coords: Any, name: str = "格子間隔") -> float:
    """`q` as a float once it is positive, finite, and every coordinate divided by it fits a
    64-bit quantum coordinate; otherwise a ValueError naming the value (`name` says which)."""
    qf = float(q)
    if not (math.isfinite(qf) and qf > 0.0):
        raise ValueError(f"{name}は正の有限値でなければならない: {q}")
    for v in coords:
        vf = float(v)
        if not math.isfinite(vf):
            raise ValueError(f"範囲（bbox）が有限でない: {v}")
        if not abs(vf / qf) < _QUANTUM_LIMIT:
            raise ValueError(f"{name}が小さすぎる（座標 / {name} が 64 ビットに収まらない）: {q}")
    return qf


def _ceil_int(v: float) -> int:
    return int(math.ceil(v))


def plan_tiles(n_points: Any, minx: Any, miny: Any, maxx: Any, maxy: Any, q: Any,
               target_points: Any = None, buffer: Any = 0.0) -> TileGrid:
    """A grid of about `target_points` (default TILE_POINTS) points per tile over the box, or
    one tile when a tile widened by `buffer` would cover most of the box anyway."""
    target = int(target_points if target_points else TILE_POINTS)
    n = max(1, int(n_points))
    ntiles_side = max(1, _ceil_int(math.sqrt(n / max(1, target))))
    qf = check_quantum(q, minx, miny, maxx, maxy)
    k0x, k0y = math.floor(minx / qf), math.floor(miny / qf)
    k1x, k1y = math.floor(maxx / qf), math.floor(maxy / qf)
    span_q = max(k1x - k0x, k1y - k0y) + 1
    steps = max(1, _ceil_int(span_q / ntiles_side))
    nx = max(1, _ceil_int((k1x - k0x + 1) / steps))
    ny = max(1, _ceil_int((k1y - k0y + 1) / steps))
    buf = float(buffer)
    if buf > 0 and (nx > 1 or ny > 1):
        view = steps * qf + 2 * buf
        fx = min(1.0, view / max(maxx - minx, 1e-9))
        fy = min(1.0, view / max(maxy - miny, 1e-9))
        if fx * fy > TILE_BENEFIT_MAX:
            return TileGrid(qf, k0x, k0y, span_q, 1, 1)
    return TileGrid(qf, k0x, k0y, steps, nx, ny)


_BBOX = struct.Struct("<6d")


def bbox3_from_layout(layout: dict[str, Any]) -> tuple[float, float, float, float, float, float]:
    """(minx, miny, minz, maxx, maxy, maxz) as the LAS header states it (max/min X, Y, Z at byte 179)."""
    maxx, minx, maxy, miny, maxz, minz = _BBOX.unpack_from(layout["header_bytes"], 179)
    return minx, miny, minz, maxx, maxy, maxz


def bbox_from_layout(layout: dict[str, Any]) -> tuple[float, float, float, float]:
    """(minx, miny, maxx, maxy) of the header; Z is ignored."""
    minx, miny, _minz, maxx, maxy, _maxz = bbox3_from_layout(layout)
    return minx, miny, maxx, maxy

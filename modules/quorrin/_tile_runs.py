"""One tile region through a stage list, with extra points that only the filters see."""
from __future__ import annotations

from typing import Any

import numpy as np

from . import _constants
from ._constants import DT_TILE
from ._input import classes_by_id, run_stages

TILE_REORDER_FAILED: str = "タイル内の GpsTime 並び戻しに失敗（フィルタが点を増減させた）"

Extras = tuple[np.ndarray, np.ndarray, np.ndarray]


def as_index(mask: np.ndarray) -> np.ndarray | slice:
    """`mask` as an index: every point, the common case, without copying the columns."""
    return slice(None) if mask.all() else mask


def run_stages_on_points(x: np.ndarray, y: np.ndarray, z: np.ndarray, cls: np.ndarray, stages: list[Any],
                         extras: Extras | None = None, rn: np.ndarray | None = None,
                         nr: np.ndarray | None = None) -> np.ndarray:
    """The class the stages give each of the n region points, in input order; extra points
    ride along with class 1 and single returns and are dropped from the result."""
    a = tile_array(x, y, z, cls, extras, rn, nr)
    return classes_by_id(run_stages(a, stages), a.size, TILE_REORDER_FAILED)[:len(x)]


def tile_array(x: np.ndarray, y: np.ndarray, z: np.ndarray, cls: np.ndarray, extras: Extras | None = None,
               rn: np.ndarray | None = None, nr: np.ndarray | None = None) -> np.ndarray:
    """The region's points, then the extra points, as the stages get them; GpsTime holds the row."""
    n = len(x)
    ex, ey, ez = (np.empty(0), np.empty(0), np.empty(0)) if extras is None else extras
    m = len(ex)
    a = np.zeros(n + m, dtype=DT_TILE)  # fresh pages come zeroed: no cost over empty
    fx, fy, fz, fcls, frn, fnr, fid = (a[name] for name in ("X", "Y", "Z", "Classification", "ReturnNumber",
                                                            "NumberOfReturns", "GpsTime"))
    # Field by field over the whole array, each field would stream all its rows through memory again.
    block = _constants.BLOCK_ROWS
    for lo in range(0, n, block):
        hi = min(lo + block, n)
        fx[lo:hi], fy[lo:hi], fz[lo:hi], fcls[lo:hi] = x[lo:hi], y[lo:hi], z[lo:hi], cls[lo:hi]
        if rn is not None:
            frn[lo:hi] = rn[lo:hi]
        if nr is not None:
            fnr[lo:hi] = nr[lo:hi]
        fid[lo:hi] = np.arange(lo, hi, dtype=np.float64)
    fx[n:], fy[n:], fz[n:] = ex, ey, ez
    fcls[n:], frn[n:], fnr[n:] = 1, 1, 1
    fid[n:] = np.arange(n, n + m, dtype=np.float64)
    return a


def ror_sentinels(x: np.ndarray, y: np.ndarray, radius: Any, min_k: Any) -> Extras:
    """min_k + 1 points far beyond the region, close enough to one another that the outlier
    filter keeps them: every region keeps at least one non-noise cluster."""
    ns = int(min_k) + 1
    step = float(radius) / (2.0 * ns)
    ex = (float(np.max(x)) + 1_000_000.0) + np.arange(ns, dtype=np.float64) * step
    ey = np.full(ns, float(np.max(y)) + 1_000_000.0)
    return ex, ey, np.zeros(ns, dtype=np.float64)


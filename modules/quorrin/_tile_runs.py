"""One tile region through a stage list, with extra points that only the filters see."""
from __future__ import annotations

from typing import Any

import numpy as np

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
    m = 0 if extras is None else len(extras[0])
    a = np.zeros(n + m, dtype=DT_TILE)
    a["X"][:n], a["Y"][:n], a["Z"][:n] = x, y, z
    a["Classification"][:n] = cls
    if rn is not None:
        a["ReturnNumber"][:n] = rn
    if nr is not None:
        a["NumberOfReturns"][:n] = nr
    if m:
        ex, ey, ez = extras
        a["X"][n:], a["Y"][n:], a["Z"][n:] = ex, ey, ez
        a["Classification"][n:] = 1
        a["ReturnNumber"][n:] = 1
        a["NumberOfReturns"][n:] = 1
    a["GpsTime"] = np.arange(n + m, dtype=np.float64)
    return a


def ror_sentinels(x: np.ndarray, y: np.ndarray, radius: Any, min_k: Any) -> Extras:
    """min_k + 1 points far beyond the region, close enough to one another that the outlier
    filter keeps them: every region keeps at least one non-noise cluster."""
    ns = int(min_k) + 1
    step = float(radius) / (2.0 * ns)
    ex = (float(np.max(x)) + 1_000_000.0) + np.arange(ns, dtype=np.float64) * step
    ey = np.full(ns, float(np.max(y)) + 1_000_000.0)
    return ex, ey, np.zeros(ns, dtype=np.float64)


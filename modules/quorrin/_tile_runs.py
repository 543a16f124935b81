"""One tile region through a stage list, with extra points that only the filters see."""
from __future__ import annotations

from typing import Any

import numpy as np

from ._constants import DT_TILE
from ._input import classes_by_id, run_stages

TILE_REORDER_FAILED: str = "タイル内の GpsTime 並び戻しに失敗（フィルタが点を増減させた）"

Extras = tuple[np.ndarray, np.ndarray, np.ndarray]


def run_stages_on_points(x: np.ndarray, y: np.ndarray, z: np.ndarray, cls: np.ndarray, stages: list[Any],
                         extras: Extras | None = None, rn: np.ndarray | None = None,
                         nr: np.ndarray | None = None) -> np.ndarray:
    """The class the stages give each of the n region points, in input order; extra points
    ride along with class 1 and single returns and are dropped from the result."""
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
    return classes_by_id(run_stages(a, stages), n + m, TILE_REORDER_FAILED)[:n]


def ror_sentinels(x: np.ndarray, y: np.ndarray, radius: Any, min_k: Any) -> Extras:
    """min_k + 1 points far beyond the region, close enough to one another that the outlier
    filter keeps them: every region keeps at least one non-noise cluster."""
    ns = int(min_k) + 1
    step = float(radius) / (2.0 * ns)
    ex = (float(np.max(x)) + 1_000_000.0) + np.arange(ns, dtype=np.float64) * step
    ey = np.full(ns, float(np.max(y)) + 1_000_000.0)
    return ex, ey, np.zeros(ns, dtype=np.float64)


def align_point(x: np.ndarray, y: np.ndarray, z: np.ndarray, q: float, wx0: float, wy0: float) -> Extras | None:
    """A point on the global q-grid node at or below the region's minimum corner, so that every
    tile's filter cells line up with the whole file's; None when the corner is on the grid."""
    mx, my = float(np.min(x)), float(np.min(y))
    nx = wx0 + np.floor((mx - wx0) / q) * q
    ny = wy0 + np.floor((my - wy0) / q) * q
    if nx == mx and ny == my:
        return None
    return (np.array([nx], dtype=np.float64), np.array([ny], dtype=np.float64),
            np.array([float(np.median(np.asarray(z, dtype=np.float64)))]))

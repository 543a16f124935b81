"""Duplicate thinning: one point kept per occupied voxel, the rest marked."""

import math

import numpy as np

from ._groups import DELETE_CLASS, DUPLICATE_CLASS, NOISE_CLASS

# Cell indices must fit a signed 64-bit integer; beyond this a cast would fold
# far-away points (and NaN) into one cell.
_CELL_LIMIT: float = 2.0**63
_INT64_MAX: int = 2**63 - 1
_PRIORITIES: int = 3


def _check_voxel(voxel: float) -> float:
    v = float(voxel)
    if not (math.isfinite(v) and v > 0.0):
        raise ValueError(f"ボクセルサイズは正の有限値でなければならない: {voxel}")
    return v


def _cells(coord: np.ndarray, take: slice | np.ndarray, voxel: float) -> tuple[np.ndarray, np.ndarray]:
    """Floor of coord / voxel as int64, and which points have a usable cell."""
    with np.errstate(over="ignore", invalid="ignore"):
        q = np.divide(np.asarray(coord)[take], voxel, dtype=np.float64)
    np.floor(q, out=q)
    usable = (q >= -_CELL_LIMIT) & (q < _CELL_LIMIT)
    q[~usable] = 0.0
    return q.astype(np.int64), usable


def _priority(cls: np.ndarray) -> np.ndarray:
    """0 for ground and other real classes, 1 for noise, 2 for unclassified."""
    prio = (cls == NOISE_CLASS).astype(np.int64)
    prio[(cls == 0) | (cls == 1)] = 2
    return prio


def _kept_packed(cells: list[np.ndarray], prio: np.ndarray, spans: list[int]) -> np.ndarray:
    """Kept positions when voxel key and priority pack into one int64: one
    unstable sort, then the lowest index of each group's best-priority run."""
    lo = [int(c.min()) for c in cells]
    # Wrapping int64 arithmetic: intermediates may overflow, the packed value fits.
    key = cells[0] - lo[0]
    for c, low, span in zip(cells[1:], lo[1:], spans[1:]):
        key *= span
        key += c
        key -= low
    key *= _PRIORITIES
    key += prio
    order = np.argsort(key)
    ks = key[order]
    del key
    run_start = np.empty(ks.size, dtype=bool)
    run_start[0] = True
    np.not_equal(ks[1:], ks[:-1], out=run_start[1:])
    starts = np.flatnonzero(run_start)
    del run_start
    group = ks[starts] // _PRIORITIES
    del ks
    first_run = np.empty(starts.size, dtype=bool)
    first_run[0] = True
    np.not_equal(group[1:], group[:-1], out=first_run[1:])
    return np.minimum.reduceat(order, starts)[first_run]


def _kept_lexsorted(cells: list[np.ndarray], prio: np.ndarray) -> np.ndarray:
    """Kept positions for keys too wide to pack: a stable sort by cell, then
    priority, leaves each group's keeper first."""
    order = np.lexsort((prio, cells[2], cells[1], cells[0]))
    new_group = np.empty(order.size, dtype=bool)
    new_group[0] = True
    new_group[1:] = False
    for c in cells:
        s = c[order]
        new_group[1:] |= s[1:] != s[:-1]
    return order[new_group]


def dedup_classify(X: np.ndarray, Y: np.ndarray, Z: np.ndarray, C: np.ndarray, voxel: float) -> int:
    """Gives DUPLICATE_CLASS to every point of a voxel but the one kept (lowest
    priority, then lowest index); deleted and duplicate points take no part,
    nor do points whose cell is not finite. Changes `C` in place and returns
    the number of points marked."""
    v = _check_voxel(voxel)
    cls = np.asarray(C)
    eligible = (cls != DELETE_CLASS) & (cls != DUPLICATE_CLASS)
    everyone = bool(eligible.all())
    cand = None if everyone else np.flatnonzero(eligible)
    del eligible
    take: slice | np.ndarray = slice(None) if cand is None else cand
    cells: list[np.ndarray] = []
    usable = None
    for coord in (X, Y, Z):
        c, ok = _cells(coord, take, v)
        cells.append(c)
        usable = ok if usable is None else usable & ok
    if not usable.all():
        sel = np.flatnonzero(usable)
        cand = sel if cand is None else cand[sel]
        cells = [c[sel] for c in cells]
    del usable
    m = cells[0].size
    if m == 0:
        return 0
    prio = _priority(cls if cand is None else cls[cand])
    spans = [int(c.max()) - int(c.min()) + 1 for c in cells]
    if math.prod(spans) * _PRIORITIES <= _INT64_MAX:
        kept = _kept_packed(cells, prio, spans)
    else:
        kept = _kept_lexsorted(cells, prio)
    del cells, prio
    duplicate = np.ones(m, dtype=bool)
    duplicate[kept] = False
    marked = np.flatnonzero(duplicate)
    if marked.size:
        C[marked if cand is None else cand[marked]] = DUPLICATE_CLASS
    return int(marked.size)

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


def _quotients(coord: np.ndarray, take: slice | np.ndarray, voxel: float) -> np.ndarray:
    with np.errstate(over="ignore", invalid="ignore"):
        return np.divide(np.asarray(coord)[take], voxel, dtype=np.float64)


def _usable(coord: np.ndarray, voxel: float) -> np.ndarray:
    """Points whose cell index is a finite int64 (floor keeps these bounds)."""
    q = _quotients(coord, slice(None), voxel)
    return (q >= -_CELL_LIMIT) & (q < _CELL_LIMIT)


def _cells(coord: np.ndarray, take: slice | np.ndarray, voxel: float) -> np.ndarray:
    q = _quotients(coord, take, voxel)
    np.floor(q, out=q)
    return q.astype(np.int64)


def _priority(cls: np.ndarray) -> np.ndarray:
    """0 for ground and other real classes, 1 for noise, 2 for unclassified."""
    prio = (cls == NOISE_CLASS).astype(np.int8)
    prio[(cls == 0) | (cls == 1)] = 2
    return prio


def _kept_packed(
    coords: tuple[np.ndarray, ...], take: slice | np.ndarray, prio: np.ndarray, voxel: float
) -> np.ndarray | None:
    """Kept positions when voxel key and priority pack into one int64 (None
    when they do not): one unstable sort, then the lowest index of each
    group's best-priority run. Axes are packed one at a time to hold one
    cell array at most."""
    key: np.ndarray | None = None
    width = _PRIORITIES
    for coord in coords:
        cells = _cells(coord, take, voxel)
        lo = int(cells.min())
        span = int(cells.max()) - lo + 1
        width *= span
        if width > _INT64_MAX:
            return None
        if key is None:
            key = cells
            key -= lo
        else:
            # Wrapping int64 arithmetic: intermediates may overflow, the packed value fits.
            key *= span
            key += cells
            key -= lo
        del cells
    key *= _PRIORITIES
    key += prio
    order = np.argsort(key)
    ks = key[order]
    del key
    run_start = np.empty(ks.size, dtype=bool)
    run_start[0] = True
    np.not_equal(ks[1:], ks[:-1], out=run_start[1:])
    ks //= _PRIORITIES
    group_start = np.empty(ks.size, dtype=bool)
    group_start[0] = True
    np.not_equal(ks[1:], ks[:-1], out=group_start[1:])
    del ks
    starts = np.flatnonzero(run_start)
    del run_start
    return np.minimum.reduceat(order, starts)[group_start[starts]]


def _kept_lexsorted(cells: list[np.ndarray], prio: np.ndarray) -> np.ndarray:
    """Kept positions for keys too wide to pack: a stable sort by cell, then
    priority, leaves each group's keeper first."""
    order = np.lexsort((prio, cells[2], cells[1], cells[0]))
    new_group = np.zeros(order.size, dtype=bool)
    new_group[0] = True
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
    coords = (X, Y, Z)
    lengths = [len(a) for a in (X, Y, Z, C)]
    if len(set(lengths)) != 1:
        raise ValueError("座標とクラスの配列長が不一致: X={} Y={} Z={} C={}".format(*lengths))
    eligible = (cls != DELETE_CLASS) & (cls != DUPLICATE_CLASS)
    for coord in coords:
        eligible &= _usable(coord, v)
    cand = None if eligible.all() else np.flatnonzero(eligible)
    del eligible
    take: slice | np.ndarray = slice(None) if cand is None else cand
    m = cls.size if cand is None else cand.size
    if m == 0:
        return 0
    prio = _priority(cls[take])
    kept = _kept_packed(coords, take, prio, v)
    if kept is None:
        kept = _kept_lexsorted([_cells(c, take, v) for c in coords], prio)
    del prio
    duplicate = np.ones(m, dtype=bool)
    duplicate[kept] = False
    marked = np.flatnonzero(duplicate)
    if marked.size:
        C[marked if cand is None else cand[marked]] = DUPLICATE_CLASS
    return int(marked.size)

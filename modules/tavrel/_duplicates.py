"""Duplicate thinning: one point kept per occupied voxel, the rest marked."""

import math

import numpy as np

from ._binding import _nthreads
from ._core import mark_duplicates_packed
from ._groups import DELETE_CLASS, DUPLICATE_CLASS, NOISE_CLASS

# Cell indices must fit a signed 64-bit integer; beyond this a cast would fold
# far-away points (and NaN) into one cell.
_CELL_LIMIT: float = 2.0**63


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


def _class_codes(C: np.ndarray) -> tuple[np.ndarray, bool]:
    """A uint8 class array the core can mark in place: C itself when it is one, else
    stand-in codes with C's part and priority (every other class as 2)."""
    if isinstance(C, np.ndarray) and C.dtype == np.uint8 and C.ndim == 1 and C.flags.c_contiguous and C.flags.writeable:
        return C, True
    cls = np.asarray(C)
    kinds = (0, 1, NOISE_CLASS, DELETE_CLASS, DUPLICATE_CLASS)
    return np.where(np.isin(cls, kinds), cls, 2).astype(np.uint8), False


def _mark_lexsorted(coords: tuple[np.ndarray, ...], codes: np.ndarray, voxel: float) -> int:
    """The marking for keys too wide to pack or cells beyond int64, by a stable
    multi-key sort."""
    eligible = (codes != DELETE_CLASS) & (codes != DUPLICATE_CLASS)
    for coord in coords:
        eligible &= _usable(coord, voxel)
    cand = np.flatnonzero(eligible)
    del eligible
    if cand.size == 0:
        return 0
    kept = _kept_lexsorted([_cells(c, cand, voxel) for c in coords], _priority(codes[cand]))
    duplicate = np.ones(cand.size, dtype=bool)
    duplicate[kept] = False
    marked = cand[duplicate]
    codes[marked] = DUPLICATE_CLASS
    return int(marked.size)


def dedup_classify(X: np.ndarray, Y: np.ndarray, Z: np.ndarray, C: np.ndarray, voxel: float) -> int:
    """Gives DUPLICATE_CLASS to every point of a voxel but the one kept (lowest
    priority, then lowest index); deleted and duplicate points take no part,
    nor do points whose cell is not finite. Changes `C` in place and returns
    the number of points marked. Voxel key and priority packed into one integer
    are grouped in the compiled core, on all threads; voxels too many to pack into
    128 bits or cells beyond int64 take numpy's multi-key sort."""
    v = _check_voxel(voxel)
    lengths = [len(a) for a in (X, Y, Z, C)]
    if len(set(lengths)) != 1:
        raise ValueError("座標とクラスの配列長が不一致: X={} Y={} Z={} C={}".format(*lengths))
    coords = tuple(np.ascontiguousarray(c, dtype=np.float64) for c in (X, Y, Z))
    codes, in_place = _class_codes(C)
    marked = mark_duplicates_packed(*coords, codes, v, _nthreads())
    if marked < 0:
        marked = _mark_lexsorted(coords, codes, v)
    if not in_place and marked:
        was = np.asarray(C)
        C[np.flatnonzero((codes == DUPLICATE_CLASS) & (was != DUPLICATE_CLASS))] = DUPLICATE_CLASS
    return marked

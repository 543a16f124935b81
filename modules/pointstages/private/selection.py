"""The points a ground or noise filter works on, and the checks their options share.

A filter takes the points its `where` selects, less those its `ignore` range holds, less those
whose returns it does not consider, less those with a coordinate that is not finite (NaN or
infinite coordinates are left untouched instead of poisoning grids and trees).
"""
from __future__ import annotations

import math

import numpy as np

from .._core import mark_taken, taken_columns
from .expr import DimRange, parse_range, range_mask

# Largest raster (cells) a filter builds: some 40 bytes per cell stay well under a few GiB.
# A wider cloud at a finer cell is refused with a message; the tiled processing splits it.
MAX_GRID_CELLS = 1 << 25

# Thread count the C++ cores get: 0 is OpenMP's default (OMP_NUM_THREADS, else every core).
THREADS = 0

RETURN_KINDS = ("first", "intermediate", "last", "only")


def option_fault(options: dict, positive: tuple[str, ...] = (), non_negative: tuple[str, ...] = (),
                 counts: tuple[tuple[str, int], ...] = (), classes: tuple[str, ...] = ()) -> str | None:
    """What is wrong with the first bad option, or None: `positive` must be finite numbers above 0,
    `non_negative` finite numbers of at least 0, each (name, least) of `counts` a whole number of
    at least `least` (and below 2^31), and `classes` class codes 0..255."""
    for name in positive:
        if not (math.isfinite(options[name]) and options[name] > 0):
            return f"option '{name}' must be a finite number above 0, not {options[name]!r}"
    for name in non_negative:
        if not (math.isfinite(options[name]) and options[name] >= 0):
            return f"option '{name}' must be a finite number of at least 0, not {options[name]!r}"
    for name, least in counts:
        if not least <= options[name] < 2**31:
            return f"option '{name}' must be a whole number of at least {least}, not {options[name]!r}"
    for name in classes:
        if not 0 <= options[name] <= 255:
            return f"option '{name}' must be a class code 0..255, not {options[name]!r}"
    return None


def parse_ignore(text: str) -> DimRange | None:
    """The `ignore` range ("Classification[7:7]"), None when empty; ExprError when malformed."""
    return parse_range(text) if text.strip() else None


def parse_returns(entries: list[str]) -> set[str]:
    """The return kinds of a `returns` option ("last, only" or a list); ValueError on an unknown one."""
    kinds = {part.strip().lower() for entry in entries for part in entry.split(",") if part.strip()}
    unknown = sorted(kinds - set(RETURN_KINDS))
    if unknown:
        raise ValueError(f"unknown return kind '{unknown[0]}' (expected {', '.join(RETURN_KINDS)})")
    return kinds


def returns_mask(arr: np.ndarray, kinds: set[str], among: np.ndarray) -> np.ndarray | None:
    """Points whose returns are of `kinds`, or None (all points) when the return numbers cannot
    tell: a dimension missing, or a 0 or a return number above the number of returns among the
    points taken."""
    names = arr.dtype.names or ()
    if not kinds or "ReturnNumber" not in names or "NumberOfReturns" not in names:
        return None
    rn, nr = arr["ReturnNumber"], arr["NumberOfReturns"]
    if np.any(((rn == 0) | (nr == 0) | (rn > nr)) & among):
        return None
    take = np.zeros(len(arr), dtype=bool)
    if "first" in kinds:
        take |= (rn == 1) & (nr > 1)
    if "intermediate" in kinds:
        take |= (rn > 1) & (rn < nr)
    if "last" in kinds:
        take |= (rn == nr) & (nr > 1)
    if "only" in kinds:
        take |= nr == 1
    return take


def points_taken(arr: np.ndarray, where: np.ndarray | None, ignore: DimRange | None = None,
                 returns: set[str] | None = None) -> np.ndarray:
    """Boolean mask of the points the filter works on (see the module's docstring)."""
    take = np.ones(len(arr), dtype=bool) if where is None else where.astype(bool, copy=True)
    for axis in ("X", "Y", "Z"):
        take &= np.isfinite(arr[axis])
    if ignore is not None:
        take &= ~range_mask(ignore, arr)  # ExprError when the dimension is missing
    if returns is not None:
        by_return = returns_mask(arr, returns, take)
        if by_return is not None:
            take &= by_return
    return take


def columns(arr: np.ndarray, take: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The X, Y and Z of the points taken, as contiguous float64 arrays for the C++ cores."""
    xyz = [arr[axis] for axis in ("X", "Y", "Z")]
    if all(a.dtype == np.float64 for a in xyz):
        return taken_columns(*xyz, np.ascontiguousarray(take, dtype=bool))
    return tuple(np.ascontiguousarray(a[take], dtype=np.float64) for a in xyz)


def mark(arr: np.ndarray, take: np.ndarray, flags: np.ndarray, hit: int, miss: int | None = None) -> None:
    """Classification of the points taken: `hit` where the core flagged them, `miss` (when given)
    elsewhere among them."""
    cls = arr["Classification"]
    if cls.dtype == np.uint8:
        mark_taken(cls, np.ascontiguousarray(take, dtype=bool), np.ascontiguousarray(flags, dtype=np.uint8), hit,
                   miss)
    elif miss is None:
        take = take.copy()
        take[take] = flags.view(bool)
        cls[take] = hit
    else:
        cls[take] = np.where(flags.view(bool), hit, miss).astype(cls.dtype)

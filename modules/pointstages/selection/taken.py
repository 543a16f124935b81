"""The points a ground or noise filter works on, and the checks their options share.

A filter takes the points its `where` selects, less those its `ignore` range holds, less those
whose returns it does not consider, less those with a coordinate that is not finite (NaN or
infinite coordinates are left untouched instead of poisoning grids and trees).

A filter with a grid (ground, low points) lays it from the points' minimum, or, given an anchor,
from the last grid line through the anchor at or below it: a part of a cloud run with the whole
cloud's minimum as anchor has the whole cloud's cells.
"""
from __future__ import annotations

import math

import numpy as np

from .._core import mark_taken, narrow_taken, taken_columns
from .._stage import Option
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


ANCHOR_OPTIONS = (
    Option("anchor_x", "float", math.nan, "x of a line of the grid (default: the grid starts at the points' minimum)"),
    Option("anchor_y", "float", math.nan, "y of a line of the grid (default: the grid starts at the points' minimum)"),
)


def anchor_fault(options: dict) -> str | None:
    """What is wrong with the anchor options, or None: each is a finite number or NaN (none)."""
    for name in ("anchor_x", "anchor_y", "anchor_z"):
        if math.isinf(options.get(name, 0.0)):
            return f"option '{name}' must be a finite number, not {options[name]!r}"
    return None


def anchor(options: dict) -> dict[str, float]:
    return {"anchor_x": options["anchor_x"], "anchor_y": options["anchor_y"]}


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


def _as_u8(values: np.ndarray) -> np.ndarray:
    """Return numbers as uint8, the LAS kind; other kinds clipped into it (a negative one reads as
    0, which cannot tell)."""
    return values if values.dtype == np.uint8 else np.clip(values, 0, 255).astype(np.uint8)


def _as_f8(values: np.ndarray) -> np.ndarray:
    return values if values.dtype == np.float64 else values.astype(np.float64)


def points_taken(arr: np.ndarray, where: np.ndarray | None, ignore: DimRange | None = None,
                 returns: set[str] | None = None) -> np.ndarray:
    """Boolean mask of the points the filter works on (see the module's docstring). Of the
    returns, only those of `returns` are taken, unless the return numbers cannot tell: a
    dimension missing, or a 0 or a return number above the number of returns among the points
    otherwise taken (then every return is)."""
    take = np.ones(len(arr), dtype=bool) if where is None else where.astype(bool, copy=True)
    if ignore is not None:
        take &= ~range_mask(ignore, arr)  # ExprError when the dimension is missing
    names = arr.dtype.names or ()
    by_return = bool(returns) and "ReturnNumber" in names and "NumberOfReturns" in names
    narrow_taken(*(_as_f8(arr[axis]) for axis in ("X", "Y", "Z")),
                 _as_u8(arr["ReturnNumber"]) if by_return else None,
                 _as_u8(arr["NumberOfReturns"]) if by_return else None, take,
                 *(kind in (returns or ()) for kind in RETURN_KINDS))
    return take


def columns(arr: np.ndarray, take: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The X, Y and Z of the points taken, as contiguous float64 arrays for the C++ cores."""
    return taken_columns(*(_as_f8(arr[axis]) for axis in ("X", "Y", "Z")), np.ascontiguousarray(take, dtype=bool))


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

"""Real coordinates -> the scaled int32 integers of a LAS record, with scale and offset chosen.

An offset left unset is PDAL's 0 while the data fit; when they would not, it moves next to the
data instead of letting the integers wrap. A value that cannot fit is an error.
"""
from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np

from .._errors import StageError
from .._stage import Option
from ..arrays.blocks import by_blocks

INT32_MIN: int = -(2**31)
INT32_MAX: int = 2**31 - 1
# The writers' options read by `choose`, one scale and one offset per axis.
SCALE_OFFSET_OPTIONS: tuple[Option, ...] = (
    Option("scale_x", "scale", 0.01, "X scale, or 'auto'"),
    Option("scale_y", "scale", 0.01, "Y scale, or 'auto'"),
    Option("scale_z", "scale", 0.01, "Z scale, or 'auto'"),
    Option("offset_x", "scale", None, "X offset, or 'auto' (minimum of the data)"),
    Option("offset_y", "scale", None, "Y offset, or 'auto'"),
    Option("offset_z", "scale", None, "Z offset, or 'auto'"),
)


def auto_scale(lo: float, hi: float) -> float:
    """The finest power-of-ten scale at which [lo, hi] spans fewer than 2^31 steps (at most 0.01 mm)."""
    span = max(hi - lo, 0.0)
    if span == 0.0:
        return 1e-5
    return max(1e-5, 10.0 ** math.ceil(math.log10(span / INT32_MAX)))


def auto_offset(lo: float, scale: float) -> float:
    """An offset at or below `lo` on a whole multiple of 10^k near the data."""
    return math.floor(lo)


def _fits(lo: float, hi: float, scale: float, offset: float) -> bool:
    a, b = (lo - offset) / scale, (hi - offset) / scale
    return math.isfinite(a) and math.isfinite(b) and INT32_MIN <= round(a) and round(b) <= INT32_MAX


def min_max(values: np.ndarray) -> tuple[float, float]:
    """(min, max) of the values (a strided column, say) on several threads; NaN when any is NaN."""
    from .. import _core

    if not values.size:
        return 0.0, 0.0
    return _core.column_bounds(np.asarray(values, dtype=np.float64).reshape(-1))


def choose(values: np.ndarray, scale: float | str, offset: float | str | None, axis: str,
           stage: str) -> tuple[float, float]:
    """(scale, offset) for one axis: "auto" computed from the data, None = 0 or near the data.

    Values that are not finite, a scale that is not a positive number, an offset that is not
    finite and a span no scale can store are StageErrors naming the axis. The values are read
    only when they decide scale or offset; else quantisation finds any that are not finite."""
    lo, hi = min_max(values) if scale == "auto" or offset in (None, "auto") else (0.0, 0.0)
    if not (math.isfinite(lo) and math.isfinite(hi)):  # min and max carry any NaN or infinity
        raise StageError(f"{stage}: {axis} holds values that are not finite (NaN or infinity)")
    if scale == "auto":
        if not math.isfinite(hi - lo):
            raise StageError(f"{stage}: {axis} values from {lo} to {hi} do not fit 32-bit integers at any scale")
        s = auto_scale(lo, hi)
    else:
        s = float(scale)
    if not (s > 0 and math.isfinite(s)):
        raise StageError(f"{stage}: scale_{axis.lower()} must be a positive number, not {scale}")
    if offset == "auto":
        return s, auto_offset(lo, s)
    if offset is None:
        return s, 0.0 if _fits(lo, hi, s, 0.0) else auto_offset(lo, s)
    if not math.isfinite(float(offset)):
        raise StageError(f"{stage}: offset_{axis.lower()} must be a finite number, not {offset}")
    return s, float(offset)


def choose_xyz(arr: np.ndarray, setting: Callable[[str], Any], stage: str) -> tuple[list[float], list[float]]:
    """(scales, offsets) of X, Y and Z by `choose`, `setting` giving each option ("scale_x", ...);
    an axis `arr` lacks counts as zeros."""
    names = arr.dtype.names or ()
    scales, offsets = [], []
    for axis in "XYZ":
        values = np.asarray(arr[axis], dtype=np.float64) if axis in names else np.zeros(len(arr))
        scale, offset = choose(values, setting(f"scale_{axis.lower()}"), setting(f"offset_{axis.lower()}"), axis, stage)
        scales.append(scale)
        offsets.append(offset)
    return scales, offsets


def to_int32(values: np.ndarray, scale: float, offset: float, axis: str, stage: str) -> np.ndarray:
    """round((v - offset) / scale) as int32 for a scale and offset from `choose`; a value out
    of range is a StageError."""
    out = np.empty(len(values), dtype=np.int32)
    bounds: dict[int, tuple[float, float]] = {}

    def block(start: int, stop: int) -> None:
        with np.errstate(over="ignore", invalid="ignore"):  # overflow: infinity, refused below
            q = np.subtract(values[start:stop], offset, dtype=np.float64)
            q /= scale
            np.rint(q, out=q)
            bounds[start] = (float(q.min()), float(q.max()))
            out[start:stop] = q

    by_blocks(len(values), block)
    if bounds:
        both = np.array(list(bounds.values()), dtype=np.float64)  # a NaN stays NaN
        lo, hi = float(both[:, 0].min()), float(both[:, 1].max())
        if not (math.isfinite(lo) and math.isfinite(hi)) or lo < INT32_MIN or hi > INT32_MAX:
            raise range_error(values, scale, offset, axis, stage)
    return out


def range_error(values: np.ndarray, scale: float, offset: float, axis: str, stage: str) -> StageError:
    """What is wrong with values of which some have no int32 at (scale, offset)."""
    lo, hi = min_max(values)
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return StageError(f"{stage}: {axis} holds values that are not finite (NaN or infinity)")
    return StageError(f"{stage}: {axis} values from {lo} to {hi} do not fit 32-bit integers at scale {scale} "
                      f"and offset {offset}")

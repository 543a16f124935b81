"""Real coordinates -> the scaled int32 integers of a LAS record, with scale and offset chosen.

An offset left unset is PDAL's 0 while the data fit; when they would not, it moves next to the
data instead of letting the integers wrap. A value that cannot fit is an error.
"""
from __future__ import annotations

import math

import numpy as np

from .._errors import StageError

INT32_MIN: int = -(2**31)
INT32_MAX: int = 2**31 - 1


def auto_scale(lo: float, hi: float) -> float:
    """The finest power-of-ten scale at which [lo, hi] spans fewer than 2^31 steps (at most 0.01 mm)."""
    span = max(hi - lo, 0.0)
    if span == 0.0:
        return 1e-5
    return max(1e-5, 10.0 ** math.ceil(math.log10(span / INT32_MAX)))


def auto_offset(lo: float, scale: float) -> float:
    """An offset at or below `lo` on a whole multiple of 10^k near the data."""
    if not math.isfinite(lo):
        return 0.0
    return math.floor(lo)


def _fits(lo: float, hi: float, scale: float, offset: float) -> bool:
    return INT32_MIN <= round((lo - offset) / scale) and round((hi - offset) / scale) <= INT32_MAX


def choose(values: np.ndarray, scale: float | str, offset: float | str | None) -> tuple[float, float]:
    """(scale, offset) for one axis: "auto" computed from the data, None = 0 or near the data."""
    finite = values[np.isfinite(values)]  # non-finite values are refused by to_int32, by axis
    lo, hi = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
    s = auto_scale(lo, hi) if scale == "auto" else float(scale)
    if offset == "auto":
        return s, auto_offset(lo, s)
    if offset is None:
        return s, 0.0 if _fits(lo, hi, s, 0.0) else auto_offset(lo, s)
    return s, float(offset)


def to_int32(values: np.ndarray, scale: float, offset: float, axis: str, stage: str) -> np.ndarray:
    """round((v - offset) / scale) as int32; a non-finite or out-of-range value is a StageError."""
    if scale <= 0 or not math.isfinite(scale):
        raise StageError(f"{stage}: scale_{axis.lower()} must be a positive number, not {scale}")
    values = np.asarray(values, dtype=np.float64)
    if not np.isfinite(values).all():
        raise StageError(f"{stage}: {axis} holds values that are not finite (NaN or infinity)")
    q = np.rint((values - offset) / scale)
    if q.size:
        lo, hi = float(q.min()), float(q.max())
        if not (math.isfinite(lo) and math.isfinite(hi)) or lo < INT32_MIN or hi > INT32_MAX:
            raise StageError(
                f"{stage}: {axis} values from {float(np.min(values))} to {float(np.max(values))} do not fit "
                f"32-bit integers at scale {scale} and offset {offset}"
            )
    return q.astype(np.int32)

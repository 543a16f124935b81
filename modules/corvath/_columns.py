"""Columns cut straight out of raw LAS 1.4 point records (formats 6-8), whole arrays at once."""
from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import _core

OFF_X: int = 0
OFF_Y: int = 4
OFF_Z: int = 8
OFF_INTENSITY: int = 12
OFF_RETURNS: int = 14
OFF_CLASS: int = 16


def _check(records: np.ndarray, off: int, width: int) -> None:
    if off < 0 or off + width > records.shape[1]:
        raise IndexError(f"列 {off}..{off + width} が点レコード長 {records.shape[1]} を超える")


def _column(records: np.ndarray, off: int, width: int, dtype: str) -> np.ndarray:
    _check(records, off, width)
    return np.ascontiguousarray(records[:, off:off + width]).view(dtype).reshape(-1)


def raw_i32(records: np.ndarray, off: int) -> np.ndarray:
    return _column(records, off, 4, "<i4").astype(np.int32)


def raw_u16(records: np.ndarray, off: int) -> np.ndarray:
    return _column(records, off, 2, "<u2").astype(np.uint16)


def record_fields(records: np.ndarray) -> np.ndarray:
    """The fields tiling needs as a view of the rows (no copy): x, y, z, intensity, cls."""
    n, length = records.shape
    if length < OFF_CLASS + 1:
        raise IndexError(f"列 0..{OFF_CLASS + 1} が点レコード長 {length} を超える")
    view = np.dtype({"names": ["x", "y", "z", "intensity", "cls"], "formats": ["<i4", "<i4", "<i4", "<u2", "u1"],
                     "offsets": [OFF_X, OFF_Y, OFF_Z, OFF_INTENSITY, OFF_CLASS], "itemsize": length})
    return np.ascontiguousarray(records).reshape(-1).view(view)


def raw_returns(records: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(return number, number of returns): low and high four bits of the return byte."""
    _check(records, OFF_RETURNS, 1)
    b = records[:, OFF_RETURNS]  # a strided view: each half is read straight from the rows
    return b & np.uint8(15), b >> np.uint8(4)


def _int32_column(raw: np.ndarray) -> np.ndarray:
    a = np.asarray(raw)
    return a if a.dtype == np.int32 else a.astype(np.int32, casting="safe")


def real_xyz(xi: np.ndarray, yi: np.ndarray, zi: np.ndarray, scales: Sequence[float],
             offsets: Sequence[float]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """raw * scale + offset per axis, in float64, product and sum rounded separately, on every
    core. The raw columns are 1-D int32 of any stride: fields of spill rows or point records
    are read in place."""
    return _core.real_xyz(_int32_column(xi), _int32_column(yi), _int32_column(zi), _axes(scales), _axes(offsets), 0)


def _axes(values: Sequence[float]) -> list[float]:
    return [float(values[0]), float(values[1]), float(values[2])]

"""Columns cut straight out of raw LAS 1.4 point records (formats 6-8), whole arrays at once."""
from __future__ import annotations

from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

from . import _core

OFF_X: int = 0
OFF_Y: int = 4
OFF_Z: int = 8
OFF_INTENSITY: int = 12
OFF_RETURNS: int = 14
OFF_CLASS: int = 16


def axis_values(values: Sequence[float]) -> list[float]:
    """The three per-axis numbers (scales, offsets) as the core takes them."""
    return [float(values[0]), float(values[1]), float(values[2])]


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


class BatchColumns(NamedTuple):
    """A batch's points as the spill's hooks see them."""
    x: np.ndarray  # real coordinates, float64
    y: np.ndarray
    z: np.ndarray
    intensity: np.ndarray  # uint16
    cls: np.ndarray  # uint8
    rn: np.ndarray  # return number, uint8
    nr: np.ndarray  # number of returns, uint8


def batch_columns(records: np.ndarray, scales: Sequence[float], offsets: Sequence[float]) -> BatchColumns:
    """The columns of raw point records (n × point length, uint8, C order) in one pass on every
    core, real coordinates as real_xyz makes them."""
    return BatchColumns(*_core.record_columns(records, axis_values(scales), axis_values(offsets), 0))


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
    return _core.real_xyz(_int32_column(xi), _int32_column(yi), _int32_column(zi), axis_values(scales),
                          axis_values(offsets), 0)


"""Columns cut straight out of raw LAS 1.4 point records (formats 6-8), whole arrays at once."""
from __future__ import annotations

from collections.abc import Sequence

import numpy as np

OFF_X: int = 0
OFF_Y: int = 4
OFF_Z: int = 8
OFF_INTENSITY: int = 12
OFF_RETURNS: int = 14
OFF_CLASS: int = 16


def _column(records: np.ndarray, off: int, width: int, dtype: str) -> np.ndarray:
    if off < 0 or off + width > records.shape[1]:
        raise IndexError(f"列 {off}..{off + width} が点レコード長 {records.shape[1]} を超える")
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
    b = _column(records, OFF_RETURNS, 1, "u1")
    return b & np.uint8(15), b >> np.uint8(4)


def real_xyz(xi: np.ndarray, yi: np.ndarray, zi: np.ndarray, scales: Sequence[float],
             offsets: Sequence[float]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """raw * scale + offset per axis, in float64, product and sum rounded separately."""
    out = []
    for raw, axis in ((xi, 0), (yi, 1), (zi, 2)):
        v = np.asarray(raw, dtype=np.float64) * float(scales[axis])
        v += float(offsets[axis])
        out.append(v)
    return out[0], out[1], out[2]

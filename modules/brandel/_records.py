"""Points as raw LAS 1.4 records (formats 6, 7, 8) in an output frame, and coordinates read back.

Records are uint8 arrays of shape (n, STD_LEN[pdrf]) with X, Y, Z as little-endian int32 at
bytes 0, 4 and 8; a frame is three scales and three offsets (x, y, z).
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _core
from ._frame import PointsOutsideFrame
from ._octree import _threads

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# Formats 0-5 store the scan angle as whole degrees, 6-10 in steps of 0.006 degree.
_SCAN_ANGLE_STEP: float = 0.006


def _quantize(v: Any, scale: float, offset: float) -> Any:
    """v snapped to the grid of the frame (scale, offset), halves to even, as the records store it."""
    return np.round((v - offset) / scale) * scale + offset


def xyz_from_records(records: np.ndarray, scales: Sequence[float], offsets: Sequence[float],
                     off_x: int = 0, off_y: int = 4, off_z: int = 8) -> np.ndarray:
    """(n, 3) float64 real coordinates of the records' int32 X, Y, Z at the given byte offsets:
    stored × scale + offset, rounded as numpy rounds it, on every processor."""
    return _core.row_coordinates(np.ascontiguousarray(records, dtype=np.uint8), (off_x, off_y, off_z),
                                 tuple(float(v) for v in scales), tuple(float(v) for v in offsets), _threads(None))


def _converted(las: Any, out_pdrf: int) -> Any:
    """`las` in LAS 1.4 and format out_pdrf; a scan angle in degrees becomes 0.006-degree steps."""
    import laspy

    if las.header.point_format.id == out_pdrf and las.header.version == laspy.header.Version(1, 4):
        return las
    converted = laspy.convert(las, point_format_id=out_pdrf, file_version="1.4")
    if las.header.point_format.id < 6 <= out_pdrf:
        rank = np.asarray(las.points.array["scan_angle_rank"], dtype=np.float64)
        converted.points.array["scan_angle"] = np.round(rank / _SCAN_ANGLE_STEP).astype(np.int16)
    return converted


def _reexpress(records: np.ndarray, las: Any, out_scales: Sequence[float], out_offsets: Sequence[float]) -> None:
    """Rewrite X, Y, Z of `records` in place from the frame of `las` to the output frame; a value
    that leaves the int32 range is refused instead of wrapping (PointsOutsideFrame: the frame
    was planned from bounds that do not hold the points)."""
    from heskin import OFF_X, OFF_Y, OFF_Z

    scales, offsets = las.header.scales, las.header.offsets
    for axis, at in enumerate((OFF_X, OFF_Y, OFF_Z)):
        stored = np.ascontiguousarray(records[:, at:at + 4]).view(np.int32).ravel()
        real = stored * float(scales[axis]) + float(offsets[axis])
        steps = np.round((real - out_offsets[axis]) / out_scales[axis])
        if len(steps) and not (_INT32_MIN <= steps.min() and steps.max() <= _INT32_MAX):
            low, high = float(real.min()), float(real.max())
            raise PointsOutsideFrame(
                f"{'XYZ'[axis]} 座標 {low:.3f} ～ {high:.3f} は出力の座標系（縮尺 {out_scales[axis]:g}・"
                f"原点 {out_offsets[axis]:.3f}）の 32 ビット整数に収まりません。離れすぎたファイルは一緒に取り込めません。")
        records[:, at:at + 4] = steps.astype(np.int32).view(np.uint8).reshape(-1, 4)


def records_in_frame(las: Any, out_pdrf: int, out_scales: Sequence[float], out_offsets: Sequence[float]) -> np.ndarray:
    """The points of `las` (laspy's read) as new records of format out_pdrf in the output frame;
    extra bytes are dropped."""
    return _records_in_frame(las, out_pdrf, out_scales, out_offsets, owned=False)


def _records_in_frame(las: Any, out_pdrf: int, out_scales: Sequence[float], out_offsets: Sequence[float],
                      owned: bool) -> np.ndarray:
    """records_in_frame; with owned (the caller drops `las` afterwards), records already in the
    output format and length are its own rows, not a copy."""
    from heskin import STD_LEN

    converted = _converted(las, out_pdrf)
    array = np.ascontiguousarray(converted.points.array)
    rows = array.view(np.uint8).reshape(-1, array.dtype.itemsize)
    fresh = owned or converted is not las
    records = rows if fresh and rows.shape[1] == STD_LEN[out_pdrf] else rows[:, :STD_LEN[out_pdrf]].copy()
    same = (tuple(float(s) for s in converted.header.scales) == tuple(out_scales)
            and tuple(float(o) for o in converted.header.offsets) == tuple(out_offsets))
    if not same:
        _reexpress(records, converted, out_scales, out_offsets)
    return records

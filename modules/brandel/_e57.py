"""E57 inputs as LAS files the build reads: millimetres, offsets at the data's minimum, each
scan's pose applied, a bounded chunk of points at a time.

The scans are read once: their posed points go to a spill file beside the LAS file while
their minimum (the LAS offsets) is found, then the spill is stored as LAS records and
removed. Peak memory is that of one chunk, whatever the scan size. The file is the one
writers.las writes from readers.e57's whole view, byte for byte.
"""
from __future__ import annotations

import math
import os

import numpy as np
import safe_files

from ._errors import BrandelError

# Frame of an input converted to LAS: millimetres, offsets at the data's minimum.
CONVERTED_SCALE: float = 0.001


def _spill_dtype(intensity: bool, colours: bool) -> np.dtype:
    return np.dtype([("xyz", "<f8", 3)] + ([("intensity", "<u2")] if intensity else [])
                    + ([("rgb", "<u2", 3)] if colours else []))


def _spill(src: str, path: str, dtype: np.dtype) -> np.ndarray:
    """Every scan's posed points into the spill file at path; their minimum (zeros when there
    are none)."""
    from pointstages.private.e57_scan import scan_parts

    lo = np.full(3, np.inf)
    points = 0
    with os.fdopen(safe_files.create_exclusive(path), "wb") as spill:
        for _, part in scan_parts(src):
            rows = np.empty(len(part.xyz), dtype=dtype)
            rows["xyz"] = part.xyz
            if "intensity" in dtype.names:
                rows["intensity"] = part.intensity
            if "rgb" in dtype.names:
                rows["rgb"] = part.rgb
            rows.tofile(spill)
            if len(part.xyz):
                lo = np.minimum(lo, part.xyz.min(axis=0))
                points += len(part.xyz)
    if points and not np.isfinite(lo).all():
        axis = "XYZ"[int(np.flatnonzero(~np.isfinite(lo))[0])]
        raise BrandelError(f"{axis} に有限でない値（NaN か無限大）があります")
    return lo if points else np.zeros(3)


def _stored(values: np.ndarray, offset: float, axis: str) -> np.ndarray:
    """round((v - offset) / scale) as int32; a value out of the int32 range is refused."""
    from pointstages import StageError
    from pointstages.private.quantize import to_int32

    try:
        return to_int32(values, CONVERTED_SCALE, offset, axis, "e57")
    except StageError:
        raise BrandelError(f"{axis} の値が 32 ビット整数に収まりません（{CONVERTED_SCALE} 刻み・原点 {offset}）") from None


def e57_to_las(src: str, out: str) -> None:
    """The E57 file src as the LAS 1.4 file out: point format 3 when the scans hold colours,
    else 1; intensity and colours stored when every scan has them; system and software "PDAL"."""
    import laspy
    from pointstages.private import e57_scan

    fields = e57_scan.scan_fields(src)
    colour_format = all(c in set().union(*fields) for c in e57_scan.COLORS)
    intensity = bool(fields) and all("intensity" in f for f in fields)
    colours = colour_format and all(all(c in f for c in e57_scan.COLORS) for f in fields)
    dtype = _spill_dtype(intensity, colours)
    spill = out + ".spill"
    try:
        offsets = [float(math.floor(v)) for v in _spill(src, spill, dtype)]
        header = laspy.LasHeader(version="1.4", point_format=3 if colour_format else 1)
        header.system_identifier = "PDAL"
        header.generating_software = "PDAL"
        header.scales = np.array([CONVERTED_SCALE] * 3)
        header.offsets = np.array(offsets)
        fmt = header.point_format
        with open(spill, "rb") as rows_in, laspy.open(out, mode="w", header=header) as writer:
            while len(rows := np.fromfile(rows_in, dtype=dtype, count=e57_scan.CHUNK_POINTS)):
                records = np.zeros(len(rows), dtype=fmt.dtype())
                for i, axis in enumerate("XYZ"):
                    records[axis] = _stored(rows["xyz"][:, i], offsets[i], axis)
                if intensity:
                    records["intensity"] = rows["intensity"]
                if colours:
                    records["red"], records["green"], records["blue"] = rows["rgb"].T
                writer.write_points(laspy.PackedPointRecord(records, fmt))
    finally:
        safe_files.remove_quietly(spill)

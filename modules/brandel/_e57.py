"""E57 inputs as LAS files the build reads: each scan's pose applied, offsets at the data's
minimum, a step chosen from the data, a bounded chunk of points at a time.

The scans are read once: their posed points go to a spill file beside the LAS file while
their extent is found, then the spill is stored as LAS records and removed. Peak memory is
that of one chunk, whatever the scan size.

The step keeps apart what the scans hold apart: millimetres only where every coordinate lies
on the millimetre grid (nothing is lost), else the coarsest finer step on whose grid they all
lie, else (coordinates stored as floating point, or posed by a rotation) micrometres, far
below any scanner's noise; each coarser by tens while the extent would not fit the LAS
file's 32-bit integers.
"""
from __future__ import annotations

import math
import os

import numpy as np
import safe_files

from ._errors import BrandelError

# Steps an E57 input may be stored at, coarsest first.
STEPS: tuple[float, ...] = (0.001, 0.0001, 0.00001, 0.000001)
# A coordinate within this part of a step from the step's grid lies on it.
_ON_GRID: float = 1e-3
_INT32_MAX: int = 2**31 - 1


class Extent:
    """What an E57 input's LAS frame is chosen from: the valid points' count and extent, and the
    coarsest of STEPS on whose grid every coordinate lies (len(STEPS): none)."""

    def __init__(self) -> None:
        self.points = 0
        self.lo = np.full(3, np.inf)
        self.hi = np.full(3, -np.inf)
        self.grid = 0

    def add(self, xyz: np.ndarray) -> None:
        if not len(xyz):
            return
        self.points += len(xyz)
        self.lo = np.minimum(self.lo, xyz.min(axis=0))
        self.hi = np.maximum(self.hi, xyz.max(axis=0))
        while self.grid < len(STEPS) and not _on_grid(xyz, STEPS[self.grid]):
            self.grid += 1

    def offsets(self) -> list[float]:
        """Whole units at the minimum (zeros without points)."""
        return [float(math.floor(v)) for v in self.lo] if self.points else [0.0, 0.0, 0.0]

    def scale(self) -> float:
        """The step of the LAS file: the lossless one, else the finest, coarsened until it fits."""
        reach = float(np.max(self.hi - self.offsets())) if self.points else 0.0
        fitting = [step for step in STEPS if reach / step <= _INT32_MAX]
        if not fitting:
            return STEPS[0]  # refused when stored, as too wide even at millimetres
        lossless = STEPS[self.grid] if self.grid < len(STEPS) else None
        return lossless if lossless in fitting else fitting[-1]


def _on_grid(xyz: np.ndarray, step: float) -> bool:
    steps = xyz / step
    return bool(np.abs(steps - np.rint(steps)).max() <= _ON_GRID)


def _spill_dtype(intensity: bool, colours: bool) -> np.dtype:
    return np.dtype([("xyz", "<f8", 3)] + ([("intensity", "<u2")] if intensity else [])
                    + ([("rgb", "<u2", 3)] if colours else []))


def _spill(src: str, path: str, dtype: np.dtype) -> Extent:
    """Every scan's posed points into the spill file at path; their extent."""
    from pointstages.e57.scan import scan_parts

    extent = Extent()
    with os.fdopen(safe_files.create_exclusive(path), "wb") as spill:
        for _, part in scan_parts(src):
            rows = np.empty(len(part.xyz), dtype=dtype)
            rows["xyz"] = part.xyz
            if "intensity" in dtype.names:
                rows["intensity"] = part.intensity
            if "rgb" in dtype.names:
                rows["rgb"] = part.rgb
            # Through the file object, whose failed write keeps the system's error (a full
            # disk as such); numpy's tofile raises one without it.
            spill.write(memoryview(rows).cast("B"))
            extent.add(part.xyz)
    require_finite(extent, os.path.basename(src))
    return extent


def require_finite(extent: Extent, name: str) -> None:
    bad = ~np.isfinite(np.concatenate([extent.lo, extent.hi]))
    if extent.points and bad.any():
        axis = "XYZ"[int(np.flatnonzero(bad)[0]) % 3]
        raise BrandelError(f"{name}: {axis} 座標に有限でない値（NaN か無限大）があります。")


def _stored(values: np.ndarray, scale: float, offset: float, axis: str, name: str) -> np.ndarray:
    """round((v - offset) / scale) as int32; a value out of the int32 range is refused."""
    from pointstages import StageError
    from pointstages.las.quantize import to_int32

    try:
        return to_int32(values, scale, offset, axis, "e57")
    except StageError:
        raise BrandelError(f"{name}: {axis} 座標の広がりが LAS の 32 ビット整数に収まりません（{scale:g} 刻み）。") from None


def las_format(fields: list[list[str]]) -> int:
    """Point format 3 when the scans' fields hold colours, else 1."""
    from pointstages.e57 import scan as e57_scan

    return 3 if all(c in set().union(*fields) for c in e57_scan.COLORS) else 1


def e57_to_las(src: str, out: str) -> None:
    """The E57 file src as the LAS 1.4 file out: point format 3 when the scans hold colours,
    else 1; intensity and colours stored when every scan has them; system and software "PDAL";
    the step chosen by Extent."""
    import laspy
    from pointstages.e57 import scan as e57_scan

    fields = e57_scan.scan_fields(src)
    intensity = bool(fields) and all("intensity" in f for f in fields)
    colours = las_format(fields) == 3 and all(all(c in f for c in e57_scan.COLORS) for f in fields)
    dtype = _spill_dtype(intensity, colours)
    spill = out + ".spill"
    try:
        extent = _spill(src, spill, dtype)
        offsets, scale = extent.offsets(), extent.scale()
        header = laspy.LasHeader(version="1.4", point_format=las_format(fields))
        header.system_identifier = "PDAL"
        header.generating_software = "PDAL"
        header.scales = np.array([scale] * 3)
        header.offsets = np.array(offsets)
        fmt = header.point_format
        with open(spill, "rb") as rows_in, laspy.open(out, mode="w", header=header) as writer:
            while len(rows := np.fromfile(rows_in, dtype=dtype, count=e57_scan.CHUNK_POINTS)):
                records = np.zeros(len(rows), dtype=fmt.dtype())
                for i, axis in enumerate("XYZ"):
                    records[axis] = _stored(rows["xyz"][:, i], scale, offsets[i], axis, os.path.basename(src))
                if intensity:
                    records["intensity"] = rows["intensity"]
                if colours:
                    records["red"], records["green"], records["blue"] = rows["rgb"].T
                writer.write_points(laspy.PackedPointRecord(records, fmt))
    finally:
        safe_files.remove_quietly(spill)

"""writers.e57: the points of every view into one E57 scan, via libe57 (pye57).

PDAL: https://pdal.io/en/stable/stages/writers.e57.html. Coordinates are written as 64-bit
floats, so a read-back gives the coordinates written; Intensity goes in as integers with limits
0-65535. Red/Green/Blue go in with limits 0-255 when every value is an 8-bit colour widened
to 16 bits by 257 or by 256 (the LAS rule for 8-bit colour), narrowed back by the same factor,
so that readers with 8-bit colour buffers (pye57, most viewers) open them; other colours keep
limits 0-65535 rather than lose their low bits. Differences: other
dimensions are not written; no options beyond the file name. The file appears whole or not at
all: it is written beside its name and renamed into place.

`ScanWriter` writes such a scan block by block, for callers that stream points (the export).
"""
from __future__ import annotations

import uuid
from typing import Any

import numpy as np
from pye57 import E57, libe57
from safe_files import replacing_by_name

from .._stage import Writer
from .._view import View
from ..arrays.views import join
from ..e57.scan import CARTESIAN, COLORS, E57_ERRORS

FULL_RANGE: tuple[int, int] = (0, 65535)
EIGHT_BIT: tuple[int, int] = (0, 255)
# How an 8-bit colour c is widened to 16 bits: c * 257 (0-255 onto 0-65535, how readers widen
# it back) or c * 256 (c shifted up a byte, as LAS writers store 8-bit colour). Either factor
# narrows the value back to c with nothing lost; 257 is taken when both fit.
WIDENINGS: tuple[int, ...] = (257, 256)


def widenings(*columns: np.ndarray, among: tuple[int, ...] = WIDENINGS) -> tuple[int, ...]:
    """The factors of `among` that every value is a multiple of: by each, all the columns are
    8-bit colours widened, so 0-255 limits lose nothing."""
    return tuple(f for f in among if not any(np.any(v % f) for v in map(_wide_enough, columns)))


def _wide_enough(column: np.ndarray) -> np.ndarray:
    """Integers of 16 bits or more as they are (a factor up to 257 fits them), others as int64."""
    v = np.asarray(column)
    return v if v.dtype.kind in "iu" and v.dtype.itemsize >= 2 else v.astype(np.int64)


def block_fields(intensity: bool, colours: bool) -> list[tuple[str, np.dtype]]:
    """The fields of a ScanWriter's scan in order, with the dtype of their block buffers
    (intensities and colours are 16-bit values)."""
    return ([(name, np.dtype(np.float64)) for name in CARTESIAN]
            + [(name, np.dtype(np.uint16)) for name in ("intensity",) * intensity + COLORS * colours])


class ScanWriter:
    """One scan written block by block: cartesianX/Y/Z as 64-bit floats, "intensity" (when
    intensity=True) with limits 0-65535 and the colours (when colours=True) divided by
    `widening` with 8-bit limits, or as they are with limits 0-65535 when `widening` is 0.
    Blocks carry 16-bit values; the bounds are set at close."""

    def __init__(self, path: str, intensity: bool, colours: bool, widening: int, block: int) -> None:
        self.limits: dict[str, tuple[int, int]] = {}
        if intensity:
            self.limits["intensity"] = FULL_RANGE
        for field in COLORS if colours else ():
            self.limits[field] = EIGHT_BIT if widening else FULL_RANGE
        self.widening = widening if colours else 0
        self.e57 = E57(path, mode="w")
        imf = self.e57.image_file
        self.scan = libe57.StructureNode(imf)
        self.scan.set("guid", libe57.StringNode(imf, "{%s}" % uuid.uuid4()))
        self.scan.set("name", libe57.StringNode(imf, "Scan 0"))
        for box, keys in (("intensityLimits", ("intensity",)), ("colorLimits", COLORS)):
            if all(k in self.limits for k in keys):
                node = libe57.StructureNode(imf)
                for k in keys:
                    node.set(f"{k}Minimum", libe57.FloatNode(imf, float(self.limits[k][0])))
                    node.set(f"{k}Maximum", libe57.FloatNode(imf, float(self.limits[k][1])))
                self.scan.set(box, node)
        proto = libe57.StructureNode(imf)
        self.block = max(1, block)
        for name in CARTESIAN:
            proto.set(name, libe57.FloatNode(imf, 0.0, libe57.E57_DOUBLE))
        for name, (lo, hi) in self.limits.items():
            proto.set(name, libe57.IntegerNode(imf, lo, lo, hi))
        # libe57 reads every block from the buffers it was given first.
        self.buffers = {name: np.zeros(self.block, dtype=dtype) for name, dtype in block_fields(intensity, colours)}
        sources = libe57.VectorSourceDestBuffer()
        for name, arr in self.buffers.items():
            sources.append(libe57.SourceDestBuffer(imf, name, arr, self.block, True, True))
        points = libe57.CompressedVectorNode(imf, proto, libe57.VectorNode(imf, True))
        self.scan.set("points", points)
        self.e57.data3d.append(self.scan)
        self.writer = points.writer(sources)
        self.lo = np.full(3, np.inf)
        self.hi = np.full(3, -np.inf)

    def write_block(self, columns: dict[str, np.ndarray], n: int, lo: np.ndarray, hi: np.ndarray) -> None:
        """Append the first n points of `columns` (block_fields(), at most `block` points, colours
        as they go in), whose coordinates span lo..hi per axis."""
        self.lo = np.minimum(self.lo, lo)
        self.hi = np.maximum(self.hi, hi)
        self._put(columns, 0, n)

    def write(self, xyz: tuple[np.ndarray, np.ndarray, np.ndarray], intensity: np.ndarray | None,
              rgb: tuple[np.ndarray, np.ndarray, np.ndarray] | None) -> None:
        """Append points: real coordinates, 16-bit intensities and colours (None when absent)."""
        columns: dict[str, Any] = dict(zip(CARTESIAN, xyz))
        if "intensity" in self.limits:
            columns["intensity"] = intensity
        if rgb is not None and COLORS[0] in self.limits:
            columns.update(zip(COLORS, (np.asarray(c, dtype=np.int64) // self.widening for c in rgb)
                               if self.widening else rgb))
        n = len(xyz[0])
        if n == 0:
            return
        # The block buffers are 16-bit: a value beyond a field's limits would wrap silently.
        for name, (lo, hi) in self.limits.items():
            if name in columns and (np.min(columns[name]) < lo or np.max(columns[name]) > hi):
                raise ValueError("element value out of min/max bounds")
        for a, values in enumerate(xyz):
            self.lo[a] = min(self.lo[a], float(np.min(values)))
            self.hi[a] = max(self.hi[a], float(np.max(values)))
        for start in range(0, n, self.block):
            self._put(columns, start, min(self.block, n - start))

    def _put(self, columns: dict[str, Any], start: int, n: int) -> None:
        for name, buf in self.buffers.items():
            buf[:n] = columns[name][start : start + n]
        self.writer.write(n)

    def close(self) -> None:
        """Finish the scan, its Cartesian bounds included, and the file."""
        self.writer.close()
        if np.isfinite(self.lo).all():
            imf = self.e57.image_file
            bounds = libe57.StructureNode(imf)
            for a, axis in enumerate("xyz"):
                bounds.set(f"{axis}Minimum", libe57.FloatNode(imf, float(self.lo[a])))
                bounds.set(f"{axis}Maximum", libe57.FloatNode(imf, float(self.hi[a])))
            self.scan.set("cartesianBounds", bounds)
        self.e57.close()

    def abandon(self) -> None:
        """Leave a failed write; the caller removes the file."""
        try:
            self.writer.close()
        except Exception:  # libe57 raises its own error type on a writer in a bad state
            pass
        try:
            self.e57.close()
        except Exception:
            pass


class E57Writer(Writer):
    NAME = "writers.e57"
    OPTIONS = ()

    def write(self, views: list[View]) -> dict[str, Any]:
        arr = join([v.array for v in views])
        names = set(arr.dtype.names or ())
        xyz = tuple(np.asarray(arr[a], dtype=np.float64) if a in names else np.zeros(len(arr)) for a in "XYZ")
        intensity = np.asarray(arr["Intensity"]) if "Intensity" in names else None
        rgb = tuple(np.asarray(arr[d]) for d in ("Red", "Green", "Blue")) if {"Red", "Green", "Blue"} <= names else None
        try:
            with replacing_by_name(self.options["filename"]) as tmp:
                widening = next(iter(widenings(*rgb)), 0) if rgb is not None else 0
                scan = ScanWriter(tmp, intensity is not None, rgb is not None, widening, len(arr))
                try:
                    scan.write(xyz, intensity, rgb)
                except BaseException:
                    scan.abandon()
                    raise
                scan.close()
        except E57_ERRORS as e:
            raise self.error(f"Unable to write '{self.options['filename']}': {e}") from None
        return {"filename": [self.options["filename"]]}


STAGE = E57Writer

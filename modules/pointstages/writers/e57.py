"""writers.e57: the points of every view into one E57 scan, via libe57 (pye57).

PDAL: https://pdal.io/en/stable/stages/writers.e57.html. Coordinates are written as 64-bit
floats, so a read-back gives the coordinates written; Intensity goes in as integers with limits
0-65535. Red/Green/Blue go in with limits 0-255 (value / 257) when every value is an 8-bit
colour widened by 257, so that readers with 8-bit colour buffers (pye57, most viewers) open
them; other colours keep limits 0-65535 rather than lose their low bits. Differences: other
dimensions are not written; no options beyond the file name.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from .._stage import View, Writer
from ..private.e57_scan import COLORS, E57_ERRORS, write_scan
from ..private.views import join

FULL_RANGE: tuple[int, int] = (0, 65535)
EIGHT_BIT: tuple[int, int] = (0, 255)
# 65535 / 255: an 8-bit colour c is c * 257 in 16 bits, and the reader scales c back so.
WIDEN: int = 257


class E57Writer(Writer):
    NAME = "writers.e57"
    OPTIONS = ()

    def write(self, views: list[View]) -> dict[str, Any]:
        arr = join([v.array for v in views])
        names = set(arr.dtype.names or ())
        columns: dict[str, np.ndarray] = {
            f"cartesian{a}": np.asarray(arr[a], dtype=np.float64) if a in names else np.zeros(len(arr))
            for a in "XYZ"
        }
        limits: dict[str, tuple[float, float]] = {}
        if "Intensity" in names:
            columns["intensity"] = np.asarray(arr["Intensity"], dtype=np.int64)
            limits["intensity"] = FULL_RANGE
        if {"Red", "Green", "Blue"} <= names:
            rgb = [np.asarray(arr[dim], dtype=np.int64) for dim in ("Red", "Green", "Blue")]
            narrow = all(not np.any(c % WIDEN) for c in rgb)
            for values, field in zip(rgb, COLORS):
                columns[field] = values // WIDEN if narrow else values
                limits[field] = EIGHT_BIT if narrow else FULL_RANGE
        try:
            write_scan(self.options["filename"], columns, limits)
        except E57_ERRORS as e:
            raise self.error(f"Unable to write '{self.options['filename']}': {e}") from None
        return {"filename": [self.options["filename"]]}


STAGE = E57Writer

"""writers.e57: the points of every view into one E57 scan, via libe57 (pye57).

PDAL: https://pdal.io/en/stable/stages/writers.e57.html. Coordinates are written as 64-bit
floats, so a read-back gives the coordinates written; Intensity and Red/Green/Blue go in as
integers with limits 0-65535. Differences: other dimensions are not written; no options
beyond the file name.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from .._stage import View, Writer
from ..private.e57_scan import COLORS, E57_ERRORS, write_scan
from ..private.views import join

FULL_RANGE: tuple[int, int] = (0, 65535)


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
            for dim, field in zip(("Red", "Green", "Blue"), COLORS):
                columns[field] = np.asarray(arr[dim], dtype=np.int64)
                limits[field] = FULL_RANGE
        try:
            write_scan(self.options["filename"], columns, limits)
        except E57_ERRORS as e:
            raise self.error(f"Unable to write '{self.options['filename']}': {e}") from None
        return {"filename": [self.options["filename"]]}


STAGE = E57Writer

"""readers.e57: every scan of an E57 file into one view, via libe57 (pye57).

PDAL: https://pdal.io/en/stable/stages/readers.e57.html. Points whose invalid state is not 0
are dropped; scans holding only spherical coordinates are converted to Cartesian; each scan's
pose is applied. Intensity and colours are rescaled from the scan's limits to 0-65535.
Differences: normals, row/column indices and time stamps are not read; quickinfo bounds are
the scans' stated Cartesian bounds.
"""
from __future__ import annotations

from typing import Any

import numpy as np

from .._stage import Reader
from .._view import View
from ..e57.scan import COLORS, E57_ERRORS, read_scans, scan_summary


class E57Reader(Reader):
    NAME = "readers.e57"
    OPTIONS = ()

    def _fail(self, e: Exception) -> Exception:
        # libe57's first line says what is wrong; its debug report (context, source lines) follows.
        first = (str(e).strip().splitlines() or [type(e).__name__])[0]
        return self.error(f"'{self.options['filename']}': {first}")

    def read(self) -> tuple[View, dict[str, Any]]:
        try:
            scans = read_scans(self.options["filename"])
        except E57_ERRORS as e:
            raise self._fail(e) from None
        has_i = bool(scans) and all(s.intensity is not None for s in scans)
        has_rgb = bool(scans) and all(s.rgb is not None for s in scans)
        dtype = [("X", "f8"), ("Y", "f8"), ("Z", "f8")]
        dtype += [("Intensity", "u2")] if has_i else []
        dtype += [("Red", "u2"), ("Green", "u2"), ("Blue", "u2")] if has_rgb else []
        n = sum(len(s.xyz) for s in scans)
        out = np.zeros(n, dtype=dtype)
        at = 0
        for s in scans:
            part = out[at: at + len(s.xyz)]
            part["X"], part["Y"], part["Z"] = s.xyz[:, 0], s.xyz[:, 1], s.xyz[:, 2]
            if has_i:
                part["Intensity"] = s.intensity
            if has_rgb:
                part["Red"], part["Green"], part["Blue"] = s.rgb[:, 0], s.rgb[:, 1], s.rgb[:, 2]
            at += len(s.xyz)
        return View(out), {"count": n, "comp_spatialreference": "", "spatialreference": "", "srs": {}}

    def quickinfo(self) -> dict[str, Any]:
        try:
            count, bounds, fields = scan_summary(self.options["filename"])
        except E57_ERRORS as e:
            raise self._fail(e) from None
        dims = ["X", "Y", "Z"] + (["Intensity"] if "intensity" in fields else [])
        dims += ["Red", "Green", "Blue"] if all(c in fields for c in COLORS) else []
        return {"bounds": bounds, "dimensions": ", ".join(dims), "num_points": count, "srs": {}}


STAGE = E57Reader

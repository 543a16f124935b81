"""readers.faux: generated points, and a way to resolve a spatial reference text.

PDAL: https://pdal.io/en/stable/stages/readers.faux.html. Modes "constant" (every point at the
bounds' minimum), "ramp" (evenly from minimum to maximum) and "random" (uniform in the
bounds, seed 0). `spatialreference` (or `override_srs`) such as "EPSG:6677+6695" or "EPSG:6677"
is resolved with PROJ and reported in the metadata like any reader's. Differences: no "grid"
mode; only X, Y, Z, Intensity, Classification and GpsTime are made.
"""
from __future__ import annotations

import re
from typing import Any

import numpy as np

from .._stage import Option, Reader
from .._view import View
from ..srs.describe import describe, to_wkt

MODES: tuple[str, ...] = ("constant", "ramp", "random")
_NUMBER = r"\s*(-?[0-9.eE+-]+)\s*"
_BOUNDS = re.compile(r"^\s*\(" + r",".join([rf"\s*\[{_NUMBER},{_NUMBER}\]\s*"] * 3) + r"\)\s*$")
DTYPE: list[tuple[str, str]] = [("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Intensity", "u2"),
                                ("Classification", "u1"), ("GpsTime", "f8")]


class FauxReader(Reader):
    NAME = "readers.faux"
    OPTIONS = (
        Option("mode", "str", "random", "how points are placed: constant, ramp or random"),
        Option("bounds", "str", "([0,1],[0,1],[0,1])", "box of the points: ([minx,maxx],[miny,maxy],[minz,maxz])"),
        Option("spatialreference", "str", "", "spatial reference of the points"),
    )

    def needs_file(self) -> bool:
        return False

    def prepare(self) -> None:
        if self.options["mode"].lower() not in MODES:
            raise self.error(f"Invalid 'mode' option: '{self.options['mode']}'")
        m = _BOUNDS.match(self.options["bounds"])
        if m is None:
            raise self.error(f"Invalid 'bounds' option: '{self.options['bounds']}'")
        try:
            self._box = np.array([float(v) for v in m.groups()]).reshape(3, 2)
        except ValueError:
            raise self.error(f"Invalid 'bounds' option: '{self.options['bounds']}'") from None
        if self.options["count"] < 0:
            raise self.error("option 'count' is required")
        text = self.options["override_srs"] or self.options["spatialreference"]
        self._srs = to_wkt(text, self.NAME) if text else ""

    def read(self) -> tuple[View, dict[str, Any]]:
        n = self.options["count"]
        lo, hi = self._box[:, 0], self._box[:, 1]
        mode = self.options["mode"].lower()
        if mode == "constant":
            xyz = np.broadcast_to(lo, (n, 3))
        elif mode == "ramp":
            t = np.linspace(0.0, 1.0, n) if n > 1 else np.zeros(n)
            xyz = lo + t[:, None] * (hi - lo)
        else:
            xyz = np.random.default_rng(0).uniform(lo, hi, size=(n, 3))
        out = np.zeros(n, dtype=DTYPE)
        out["X"], out["Y"], out["Z"] = xyz[:, 0], xyz[:, 1], xyz[:, 2]
        out["GpsTime"] = np.arange(n, dtype=np.float64)
        return View(out, self._srs), describe(self._srs).metadata()

    def quickinfo(self) -> dict[str, Any]:
        lo, hi = self._box[:, 0], self._box[:, 1]
        return {
            "bounds": dict(zip(("minx", "miny", "minz", "maxx", "maxy", "maxz"), map(float, [*lo, *hi]))),
            "dimensions": ", ".join(name for name, _ in DTYPE),
            "num_points": self.options["count"],
            "srs": describe(self._srs).srs(),
        }


STAGE = FauxReader

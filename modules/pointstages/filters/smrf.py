"""filters.smrf: ground by the simple morphological filter (Pingel, Clarke and McBride, 2013).

PDAL: https://pdal.io/en/stable/stages/filters.smrf.html. Of the points taken (`where`, not in
the `ignore` range, of the `returns` kinds), the lowest point of each `cell` makes a surface;
empty cells are filled with the mean of the eight nearest filled cells; low outliers are found
by opening the upturned surface (slope 5, one cell); object cells by progressive opening up to
`window` with the height threshold `slope` × cell × radius; the surface without both is filled
again, and a point is ground (class 2) when it lies within `threshold` + `scalar` × local slope
of that surface, else it gets class 1. Points not taken keep their class.
Differences: the surface is interpolated bilinearly between cell centres; `cut` (net cutting)
and `dir` (debug rasters) are not offered; points with a coordinate that is not finite are left
out; no points to take leaves the view unchanged instead of failing; a raster of more than
MAX_GRID_CELLS cells is refused.
"""
from __future__ import annotations

import numpy as np

from .._core import smrf_ground
from .._stage import Option
from ..private.ground_stage import GroundFilter
from ..private.selection import MAX_GRID_CELLS, THREADS


class SmrfFilter(GroundFilter):
    NAME = "filters.smrf"
    OPTIONS = (
        Option("cell", "float", 1.0, "cell size of the surface"),
        Option("scalar", "float", 1.25, "weight of the local slope in the ground threshold"),
        Option("slope", "float", 0.15, "terrain slope (rise over run) kept as ground"),
        Option("threshold", "float", 0.5, "fixed part of the ground threshold"),
        Option("window", "float", 18.0, "largest opening radius"),
    )
    POSITIVE = ("cell", "window")
    NON_NEGATIVE = ("scalar", "slope", "threshold")

    def ground(self, x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
        o = self.options
        return smrf_ground(x, y, z, cell=o["cell"], slope=o["slope"], window=o["window"], threshold=o["threshold"],
                           scalar=o["scalar"], max_cells=MAX_GRID_CELLS, threads=THREADS)


STAGE = SmrfFilter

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
from .._stage import Filter, Option, View
from ..private.expr import ExprError
from ..private.selection import (MAX_GRID_CELLS, THREADS, columns, finite_non_negative, finite_positive, mark,
                                 parse_ignore, parse_returns, points_taken)

GROUND, OTHER = 2, 1


class SmrfFilter(Filter):
    NAME = "filters.smrf"
    OPTIONS = (
        Option("cell", "float", 1.0, "cell size of the surface"),
        Option("ignore", "str", "", "range of points left alone, e.g. 'Classification[7:7]'"),
        Option("returns", "list", ["last", "only"], "returns considered: first, intermediate, last, only"),
        Option("scalar", "float", 1.25, "weight of the local slope in the ground threshold"),
        Option("slope", "float", 0.15, "terrain slope (rise over run) kept as ground"),
        Option("threshold", "float", 0.5, "fixed part of the ground threshold"),
        Option("window", "float", 18.0, "largest opening radius"),
    )

    def prepare(self) -> None:
        super().prepare()
        o = self.options
        for name in ("cell", "window"):
            if not finite_positive(o[name]):
                raise self.error(f"option '{name}' must be a finite number above 0, not {o[name]!r}")
        for name in ("scalar", "slope", "threshold"):
            if not finite_non_negative(o[name]):
                raise self.error(f"option '{name}' must be a finite number of at least 0, not {o[name]!r}")
        try:
            self._ignore = parse_ignore(o["ignore"])
        except ValueError as e:
            raise self.error(f"option 'ignore': {e}") from None
        try:
            self._returns = parse_returns(o["returns"])
        except ValueError as e:
            raise self.error(f"option 'returns': {e}") from None

    def filter(self, view: View, where: np.ndarray | None) -> View:
        arr = view.array
        try:
            take = points_taken(arr, where, self._ignore, self._returns)
        except ExprError as e:
            raise self.error(f"'ignore': {e}") from None
        if not take.any():
            return view
        o = self.options
        try:
            ground = smrf_ground(*columns(arr, take), cell=o["cell"], slope=o["slope"], window=o["window"],
                                 threshold=o["threshold"], scalar=o["scalar"], max_cells=MAX_GRID_CELLS,
                                 threads=THREADS)
        except ValueError as e:
            raise self.error(str(e)) from None
        mark(arr, take, ground, GROUND, OTHER)
        return view


STAGE = SmrfFilter

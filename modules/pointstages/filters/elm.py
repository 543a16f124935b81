"""filters.elm: low noise by the extended local minimum.

PDAL: https://pdal.io/en/stable/stages/filters.elm.html. The points taken (`where`) are binned
into cells of `cell`; in each cell they are taken from the lowest up, and a point gets class
`class` while the next one up lies more than `threshold` above it.
A point's cell is floor((x - min x) / cell), floor((y - min y) / cell); equal heights are taken
in point order. Differences: points with a coordinate that is not finite are left out; a grid of
more than MAX_GRID_CELLS cells is refused; `anchor_x`, `anchor_y` lay the grid through a point
(selection/taken.py).
"""
from __future__ import annotations

import numpy as np

from .._core import elm_low
from .._stage import Filter, Option
from .._view import View
from ..selection.taken import (ANCHOR_OPTIONS, MAX_GRID_CELLS, THREADS, anchor, anchor_fault, columns, mark,
                               option_fault, points_taken)


class ElmFilter(Filter):
    NAME = "filters.elm"
    OPTIONS = (
        Option("cell", "float", 10.0, "cell size"),
        Option("class", "int", 7, "class given to the low points"),
        Option("threshold", "float", 1.0, "height gap that marks the lower point"),
        *ANCHOR_OPTIONS,
    )

    def prepare(self) -> None:
        super().prepare()
        fault = (option_fault(self.options, positive=("cell",), non_negative=("threshold",), classes=("class",))
                 or anchor_fault(self.options))
        if fault:
            raise self.error(fault)

    def filter(self, view: View, where: np.ndarray | None) -> View:
        arr = view.array
        take = points_taken(arr, where)
        if not take.any():
            return view
        try:
            low = elm_low(*columns(arr, take), cell=self.options["cell"], threshold=self.options["threshold"],
                          max_cells=MAX_GRID_CELLS, threads=THREADS, **anchor(self.options))
        except ValueError as e:
            raise self.error(str(e)) from None
        mark(arr, take, low, self.options["class"])
        return view


STAGE = ElmFilter

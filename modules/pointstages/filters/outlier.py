"""filters.outlier: noise by neighbour count ("radius") or neighbour distance ("statistical").

PDAL: https://pdal.io/en/stable/stages/filters.outlier.html. Over a 3-D k-d tree of the points
taken (`where`): "radius" marks a point with fewer than `min_k` other points closer than
`radius`; "statistical" marks a point whose mean distance to its `mean_k` nearest points lies
more than `multiplier` standard deviations above the mean of those distances. Marked points get
class `class`; when no point is an inlier, nothing changes.
Differences: points with a coordinate that is not finite are left out.
"""
from __future__ import annotations

import numpy as np

from .._core import radius_outliers, statistical_outliers
from .._stage import Filter, Option
from .._view import View
from ..selection.taken import THREADS, columns, mark, option_fault, points_taken

METHODS = ("radius", "statistical")


class OutlierFilter(Filter):
    NAME = "filters.outlier"
    OPTIONS = (
        Option("method", "str", "statistical", "'radius' or 'statistical'"),
        Option("min_k", "int", 2, "fewest neighbours within radius of an inlier (radius)"),
        Option("radius", "float", 1.0, "neighbourhood radius (radius)"),
        Option("mean_k", "int", 8, "neighbours whose mean distance is tested (statistical)"),
        Option("multiplier", "float", 2.0, "standard deviations above the mean still kept (statistical)"),
        Option("class", "int", 7, "class given to outliers"),
    )

    def prepare(self) -> None:
        super().prepare()
        o = self.options
        o["method"] = o["method"].strip().lower()
        if o["method"] not in METHODS:
            raise self.error(f"option 'method' must be 'radius' or 'statistical', not {o['method']!r}")
        fault = option_fault(o, positive=("radius",), counts=(("min_k", 1), ("mean_k", 1)), classes=("class",))
        if fault:
            raise self.error(fault)
        if not np.isfinite(o["multiplier"]):
            raise self.error(f"option 'multiplier' must be a finite number, not {o['multiplier']!r}")

    def filter(self, view: View, where: np.ndarray | None) -> View:
        arr = view.array
        take = points_taken(arr, where)
        if not take.any():
            return view
        o = self.options
        xyz = columns(arr, take)
        try:
            if o["method"] == "radius":
                out = radius_outliers(*xyz, radius=o["radius"], min_k=o["min_k"], threads=THREADS)
            else:
                out = statistical_outliers(*xyz, mean_k=o["mean_k"], multiplier=o["multiplier"], threads=THREADS)
        except ValueError as e:
            raise self.error(str(e)) from None
        if out.all():
            return view  # no inlier: the filter would remove every point, so it changes none
        mark(arr, take, out, o["class"])
        return view


STAGE = OutlierFilter

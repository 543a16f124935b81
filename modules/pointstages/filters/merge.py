"""filters.merge: every view it gets joined into one, in view order.

PDAL: https://pdal.io/en/stable/stages/filters.merge.html. A dimension missing from some input
is zero there; types are widened to hold every input's values; the spatial reference and LAS
header facts are the first input's. Difference: `where` is accepted and ignored.
"""
from __future__ import annotations

from typing import Any

from .._stage import Filter
from .._view import View
from ..arrays.views import join


class MergeFilter(Filter):
    NAME = "filters.merge"
    OPTIONS = ()

    def run(self, views: list[View]) -> tuple[list[View], dict[str, Any]]:
        if not views:
            return [], {}
        srs = next((v.srs for v in views if v.srs), "")
        return [View(join([v.array for v in views]), srs, dict(views[0].las))], {}


STAGE = MergeFilter

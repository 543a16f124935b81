"""The edit log prepared once for a streamed export and applied to one run of raw records
at a time: the kernel on raw int32 coordinates, or the array replay on float64 ones."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import failure_texts
import numpy as np
import tavrel


class EditRun:
    """Edit groups, view origin, segment labels and the input's frame of one export."""

    def __init__(self, groups: Sequence[dict] | None, origin: Sequence[Any], seg_path: str | None, points: int,
                 scales: Sequence[float], offsets: Sequence[float]) -> None:
        self.groups = list(groups or [])
        self.origin = origin
        self.seg_path = seg_path
        self.scales = tuple(float(s) for s in scales)
        self.offsets = tuple(float(o) for o in offsets)
        # With no groups the kernel module is not even loaded.
        self.kern = tavrel._kernel() if self.groups else False
        self.seg = tavrel.load_seg_for({"groups": self.groups, "seg": seg_path}, points)
        # Culling preparation and flattened groups are built here once, never per run; a bad
        # target class is refused here, before any file exists.
        self.plan = tavrel.plan_groups(self.groups, self.kern)
        self.nth = tavrel._nthreads()

    def check_points(self, points: int) -> None:
        """Segment labels must cover exactly the points the export reads."""
        if self.seg is not None and len(self.seg) != points:
            raise failure_texts.other_points(self.seg_path, failure_texts.SEGMENT)

    def apply(self, classes: np.ndarray, start: int, xr: np.ndarray, yr: np.ndarray, zr: np.ndarray, iu: np.ndarray) -> None:
        """Replay the groups onto classes (the run's start classes, changed in place); start is
        the file point index of the run's first point, where its segment labels begin."""
        if not self.groups:
            return
        n = len(classes)
        sg = None if self.seg is None else np.asarray(self.seg[start : start + n])
        if self.kern:
            tavrel.apply_plan_raw(self.plan, self.kern, xr, yr, zr, self.scales, self.offsets, iu, classes,
                                  self.origin, self.nth, sg)
            return
        (sx, sy, sz), (ox, oy, oz) = self.scales, self.offsets
        tavrel.apply_groups(xr * sx + ox, yr * sy + oy, zr * sz + oz, iu.astype(np.float64), classes,
                            self.origin, self.groups, sg)

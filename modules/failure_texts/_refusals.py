"""Faults that several modules find in the files of a run, each said in one phrase and marked
with the file it concerns, so that every route refuses the same file in the same words."""
from __future__ import annotations

import os

from ._concerns import POINTS, Role, mark

# An overlay or a segment file whose point count is not the input's was made for other points.
OTHER_POINTS: str = "この点群のものではありません"
# A point file that yields another number of points than its header states.
CUT_OR_MISCOUNTED: str = "途中で切れているか、ヘッダの点数と中身が合いません"


def other_points(path: str | os.PathLike[str], role: Role) -> ValueError:
    """The refusal of the file at `path`, the run's `role` (OVERLAY, SEGMENT), made for points
    other than the run's input."""
    return mark(ValueError(OTHER_POINTS), path, role)


def cut_or_miscounted(path: str | os.PathLike[str]) -> ValueError:
    """The refusal of the point file at `path`, which held another number of points than its
    header states."""
    return mark(ValueError(CUT_OR_MISCOUNTED), path, POINTS)

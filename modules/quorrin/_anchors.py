"""Where the whole file's ground and low-point grids lie, gathered while the file is spilled, so
that every region lays its grids on the whole file's lines.

The filters lay a grid from the minimum of the points they take: ELM from every point that is
not held for noise, the ground filter from those of them that are last or single returns (every
return when some return number exceeds its count, as the filter then takes all); the ground
filters' surfaces span the bounds of their points. Points ELM marks are left out of the ground
filter's, which the spill cannot know: with ELM those bounds are taken after ELM has run
(_ground_tiled).
"""
from __future__ import annotations

import math
from typing import Any

import numpy as np

from ._constants import HIGH_NOISE_CLASS, NOISE_CLASS
from ._kinds import Kinds

_ALL_RETURNS = ["first", "intermediate", "last", "only"]


class GridAnchors:
    def __init__(self) -> None:
        self._any = [math.inf, math.inf]
        self._last = [math.inf, math.inf, math.inf]
        self._last_high = [-math.inf, -math.inf, -math.inf]
        self._all_high = [-math.inf, -math.inf, -math.inf]
        self._all_low_z = math.inf
        self._unclear = False
        self._applied: list[Any] | None = None

    def observe(self, x: np.ndarray, y: np.ndarray, z: np.ndarray, kinds: Kinds) -> None:
        """Takes one batch of spilled points into the minima."""
        cls, rn, nr, _finite = kinds.point_fields()
        taken = (cls != NOISE_CLASS) & (cls != HIGH_NOISE_CLASS)
        if not taken.any():
            return
        # The stage list reads a return number or count of 0 as 1.
        rn1, nr1 = np.maximum(rn, 1), np.maximum(nr, 1)
        self._unclear = self._unclear or bool(np.any(taken & (rn1 > nr1)))
        last = taken & ((nr1 == 1) | (rn1 == nr1))
        # A group without points has the empty box (+inf, -inf), which changes no extreme.
        every, lasts = (list(map(float, b)) for b in kinds.boxes(x, y, z, taken | (last << 1))[:2])
        self._any = [min(self._any[0], every[0]), min(self._any[1], every[1])]
        self._all_low_z = min(self._all_low_z, every[2])
        self._all_high = [max(h, v) for h, v in zip(self._all_high, every[3:])]
        self._last = [min(m, v) for m, v in zip(self._last, lasts[:3])]
        self._last_high = [max(h, v) for h, v in zip(self._last_high, lasts[3:])]

    @property
    def every_return(self) -> bool:
        """Whether the ground filter takes every return: some return number exceeds its count."""
        return self._unclear

    def ground_bounds(self) -> tuple[float, ...] | None:
        """(min x, y, z, max x, y, z) of the points the ground filter takes when nothing marks
        them before it; None when it takes none."""
        if self._unclear:
            low, high = [*self._any, self._all_low_z], self._all_high
        else:
            low, high = self._last, self._last_high
        return (*low, *high) if math.isfinite(low[0]) else None

    def applied(self, stages: list[Any]) -> list[Any]:
        """`stages` with the ELM and ground filters anchored at the gathered minima; made once,
        after the spill, and the same for every region."""
        if self._applied is None:
            self._applied = [self._anchored(s) for s in stages]
        return self._applied

    def _anchored(self, stage: Any) -> Any:
        name = getattr(stage, "NAME", "")
        if name not in ("filters.elm", "filters.smrf", "filters.csf"):
            return stage
        mins = self._any if name == "filters.elm" or self._unclear else self._last
        if not math.isfinite(mins[0]):
            return stage
        extra = {"returns": _ALL_RETURNS} if self._unclear and name != "filters.elm" else {}
        return type(stage)(**{**stage.given, "anchor_x": mins[0], "anchor_y": mins[1], **extra})

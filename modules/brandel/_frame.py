"""The frame of a build, fixed before any point is read: which inputs count, the output's point
format and quantisation, and the root cube.

The import check plans the same frame from the same facts, so it refuses what the build
refuses, with the same words. Inputs without points take no part: their bounds (zeros, as
often as not) would stretch the cube. The cube holds every point as the output stores it:
the bounds are widened by the steps a point may move when it is quantised (headers often
give the bounds before their points were rounded to the file's own step).
"""
from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._errors import BrandelError
from ._octree import choose_cube

# Frame of a merge of several inputs: millimetres around the cube's centre.
MERGE_SCALE: float = 0.001
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


class FrameRefused(BrandelError):
    """The inputs cannot make one build: the import's validation refuses them with these words."""


class FrameTooWide(FrameRefused):
    """The inputs together reach beyond what the output's 32-bit integers hold, or their bounds
    are not known: their points may tell otherwise."""


class PointsOutsideFrame(BrandelError):
    """Points lie outside the frame planned from their headers' bounds."""


@dataclass(frozen=True)
class InputFacts:
    """What the frame needs of one input, from its header or from its points (`surveyed`).

    `classes` counts the points of the classes a survey was asked about; `header_holds` says
    whether the header's bounds hold the points, and `nodes_hold` whether a COPC file's points
    lie in the cubes of the nodes its hierarchy gives them to (both always true for facts from a
    header). An E57 header states no bounds the build can use: they are not numbers."""

    name: str
    points: int
    pdrf: int
    scales: tuple[float, float, float]
    offsets: tuple[float, float, float]
    mins: tuple[float, float, float]
    maxs: tuple[float, float, float]
    gps_adjusted: bool | None  # None: the format has no GPS time
    classes: dict[int, int] = field(default_factory=dict)
    header_holds: bool = True
    surveyed: bool = False
    nodes_hold: bool = True

    @property
    def bounds_known(self) -> bool:
        return bool(np.isfinite(self.mins + self.maxs).all())


@dataclass(frozen=True)
class Frame:
    """The inputs taken (positions in the input list), those left out for having no points,
    and the output's format, quantisation and root cube."""

    used: tuple[int, ...]
    skipped: tuple[str, ...]
    total: int
    pdrf: int
    scales: tuple[float, float, float]
    offsets: tuple[float, float, float]
    center: tuple[float, float, float]
    half: float
    gps_adjusted: bool

    @property
    def side(self) -> float:
        return 2.0 * self.half

    def holds(self, xyz: np.ndarray) -> bool:
        """Whether every point of the (n, 3) coordinates lies inside the root cube."""
        low, high = np.asarray(self.center) - self.half, np.asarray(self.center) + self.half
        return all(not len(xyz) or (low[i] <= xyz[:, i].min() and xyz[:, i].max() <= high[i]) for i in range(3))


def names_of(facts: Sequence[InputFacts]) -> str:
    return ", ".join(f.name for f in facts)


def plan_frame(facts: Sequence[InputFacts]) -> Frame:
    """The frame of a build of these inputs (in input order); FrameRefused says why there is
    none: a point format the output cannot carry, no input with points, or inputs too far
    apart for the output's integers (FrameTooWide)."""
    import heskin

    for f in facts:
        if f.pdrf not in heskin.PDRF_UPGRADE:
            raise FrameRefused(f"{f.name}: 点形式 {f.pdrf} は取り込めません（0〜8 のみ）")
        # A step below zero turns the stored integers' order round: bounds taken from them would
        # miss the points, and the output's header could not carry it.
        for axis, scale in zip("xyz", f.scales):
            if not scale > 0:
                raise FrameRefused(f"{f.name}: ファイルが壊れています（{axis} の縮尺が正の数ではありません）。")
    used = tuple(i for i, f in enumerate(facts) if f.points > 0)
    if not used:
        raise FrameRefused(f"{names_of(facts)}: 点が1つもないため取り込めません。")
    taken = [facts[i] for i in used]
    if not all(f.bounds_known for f in taken):
        raise FrameTooWide(f"{names_of(taken)}: 点の範囲が分かりません。")
    merging = len(taken) > 1
    first = taken[0]
    scales = (MERGE_SCALE,) * 3 if merging else first.scales
    # A point may lie half its own step beyond bounds taken before it was rounded, and half an
    # output step further once the output stores it: one whole step of each is room enough.
    mins = np.min([np.asarray(f.mins) - np.asarray(f.scales) - scales for f in taken], axis=0)
    maxs = np.max([np.asarray(f.maxs) + np.asarray(f.scales) + scales for f in taken], axis=0)
    center, half = choose_cube(mins, maxs)
    offsets = tuple(round(c, 3) for c in center) if merging else first.offsets
    # The cube's side is that of the widest axis: it is the one that does not fit.
    too_wide = [axis for axis in range(3) if not (_INT32_MIN <= (mins[axis] - offsets[axis]) / scales[axis]
                                                  and (maxs[axis] - offsets[axis]) / scales[axis] <= _INT32_MAX)]
    if too_wide:
        axis = max(too_wide, key=lambda a: maxs[a] - mins[a])
        raise FrameTooWide(
            f"{names_of(taken)}: {'XYZ'[axis]} 座標が {mins[axis]:.3f} ～ {maxs[axis]:.3f} に広がり、出力の座標"
            f"（{scales[axis]:g} 刻み）の 32 ビット整数に収まりません。離れすぎたファイルは一緒に取り込めません。")
    times = [f.gps_adjusted for f in taken if f.gps_adjusted is not None]
    return Frame(used=used, skipped=tuple(f.name for f in facts if f.points <= 0),
                 total=sum(f.points for f in taken), pdrf=max(heskin.PDRF_UPGRADE[f.pdrf] for f in taken),
                 scales=tuple(float(s) for s in scales), offsets=tuple(float(o) for o in offsets),
                 center=center, half=half, gps_adjusted=bool(times) and all(times))


def gps_adjusted_of(header: Any) -> bool | None:
    """Whether a laspy header says its GPS times are adjusted standard time; None without GPS times."""
    import heskin

    if "gps_time" not in header.point_format.dimension_names:
        return None
    return bool(int(header.global_encoding.value) & heskin.GLOBAL_ENCODING_GPS_ADJUSTED)


def header_facts(path: str, name: str | None = None) -> InputFacts:
    """The facts the header of the LAS, LAZ or E57 file at path states, once a LAS file's counts
    and lengths are held against the file (laspy reads by them)."""
    import laspy

    from pointstages.las.file import open_checked

    from ._errors import reading

    name = name or os.path.basename(path)
    if path.lower().endswith(".e57"):
        return _e57_header_facts(path, name)
    with reading(name), laspy.open(open_checked(path)) as f:
        h = f.header
        return InputFacts(name=name, points=int(h.point_count), pdrf=int(h.point_format.id),
                          scales=_three(h.scales), offsets=_three(h.offsets),
                          mins=_three((h.x_min, h.y_min, h.z_min)), maxs=_three((h.x_max, h.y_max, h.z_max)),
                          gps_adjusted=gps_adjusted_of(h))


def _e57_header_facts(path: str, name: str) -> InputFacts:
    """The points the scans state (invalid ones included) and the format the build's LAS file
    takes; the step and bounds come only from the points."""
    from pointstages.e57.scan import scan_fields, scan_summary

    from ._e57 import STEPS, las_format
    from ._errors import reading

    with reading(name):
        points = scan_summary(path)[0]
        fmt = las_format(scan_fields(path))
    unknown = (float("nan"),) * 3
    return InputFacts(name, points, fmt, (STEPS[0],) * 3, (0.0, 0.0, 0.0), unknown, unknown, False)


def _three(values: Any) -> tuple[float, float, float]:
    a, b, c = (float(v) for v in values)
    return a, b, c

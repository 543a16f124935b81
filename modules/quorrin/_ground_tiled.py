"""Tiled ground extraction where a region's stage list alone cannot give the whole file's
result: with ELM, whose marks move the ground grid's start, and with the cloth, which is not
local at all.

The spill is visited more than once. First the stages before the ground filter run region by
region (with one ELM cell of buffer), which gives every point its class so far, whether the
filter takes it, and the bounds of the points it takes: where the whole file's grid and cloth
begin. Then the cloth, one over the whole file as the whole-file run makes it (some 25 bytes a
particle, small beside the points): its floor gathered tile by tile, one simulation, and each
tile's points judged against it. The morphological filter, and a cloth beyond the filter's
particle limit, run region by region with the buffer of their reach instead, on the points
taken, their grids laid from those bounds.
"""
from __future__ import annotations

import math
from typing import Any

import numpy as np

import corvath

from ._anchors import GridAnchors
from ._constants import GROUND_CLASS
from ._input import rows_by_id, run_stages
from ._tile_runs import TILE_REORDER_FAILED, tile_array
from ._tiled import Region, Spill

OTHER_CLASS = 1
GROUND_FILTERS = ("filters.smrf", "filters.csf")


def elm_cell(stages: list[Any]) -> float:
    """The cell of the list's ELM pass, 0 without one."""
    return sum(float(s.options["cell"]) for s in stages if getattr(s, "NAME", "") == "filters.elm")


def _split(stages: list[Any]) -> tuple[list[Any], Any, list[Any]]:
    i = next(k for k, s in enumerate(stages) if getattr(s, "NAME", "") in GROUND_FILTERS)
    return stages[:i], stages[i], stages[i + 1:]


class _Taken:
    """What the stages before the ground filter made of every point: its class (kept in the
    result array until the point's own tile gives it its last), whether the filter takes it,
    and the bounds of the points taken."""

    def __init__(self, spill: Spill, out: np.ndarray, pre: list[Any], ground: Any, buffer: float) -> None:
        self.taken = np.zeros(spill.n, dtype=bool)
        self.low, self.high = [math.inf] * 3, [-math.inf] * 3
        written = 0
        for r in spill.regions(buffer):
            a = tile_array(r.x, r.y, r.z, r.rec["cls"], rn=r.rec["rn"], nr=r.rec["nr"])
            done = run_stages(a, pre)
            done = done[rows_by_id(done, a.size, TILE_REORDER_FAILED)]
            t = ground.taken(done) & r.core
            gidx = r.rec["gidx"][r.core]
            out[gidx] = done["Classification"][r.core]
            self.taken[gidx] = t[r.core]
            written += gidx.size
            if t.any():
                for axis, v in enumerate((r.x, r.y, r.z)):
                    self.low[axis] = min(self.low[axis], float(v[t].min()))
                    self.high[axis] = max(self.high[axis], float(v[t].max()))
        spill.check_written(written)

    def anchored(self, ground: Any) -> Any:
        """`ground` laying its grid, and starting its cloth, where the whole file's would."""
        if not self.taken.any():
            return ground
        extra = {"anchor_z": self.low[2]} if ground.NAME == "filters.csf" else {}
        stage = type(ground)(**{**ground.given, "anchor_x": self.low[0], "anchor_y": self.low[1], **extra})
        stage.prepare()
        return stage


def _finish(r: Region, out: np.ndarray, taken: np.ndarray, flags: np.ndarray, post: list[Any]) -> None:
    """The last classes of the tile's own points in region `r`: ground or other where the
    filter took them (`flags`, one per own point), then the stages after the filter."""
    own = r.core
    gidx = r.rec["gidx"][own]
    a = tile_array(r.x[own], r.y[own], r.z[own], out[gidx], rn=r.rec["rn"][own], nr=r.rec["nr"][own])
    a = _with_orig(a, r.rec["cls"][own])
    t = taken[gidx]
    a["Classification"][t] = np.where(flags[t] != 0, GROUND_CLASS, OTHER_CLASS)
    done = run_stages(a, post)
    out[gidx] = done["Classification"][rows_by_id(done, a.size, TILE_REORDER_FAILED)]


def _with_orig(a: np.ndarray, orig: np.ndarray) -> np.ndarray:
    out = np.zeros(a.size, dtype=a.dtype.descr + [("OrigClass", "u1")])
    for name in a.dtype.names:
        out[name] = a[name]
    out["OrigClass"] = orig
    return out


def classify_ground_tiled(in_path: str, out_path: str, q: float, buffer: float, compose: corvath.Compose | None,
                          observe: corvath.Observe | None, stages: list[Any],
                          anchors: GridAnchors | None) -> np.ndarray:
    """Every point's class from a ground stage list; `buffer` is the ground filter's reach."""
    with Spill(in_path, out_path, q, buffer, compose, observe) as spill:
        pre, ground, post = _split(stages if anchors is None else anchors.applied(stages))
        for stage in pre + [ground] + post:
            stage.prepare()
        out = np.zeros(spill.n, dtype=np.uint8)
        before = _Taken(spill, out, pre, ground, elm_cell(pre))
        taken = before.taken
        if anchors is not None:
            ground = before.anchored(ground)
        cloth = None
        if ground.NAME == "filters.csf" and taken.any():
            try:
                cloth = ground.tiled_cloth((*before.low, *before.high))
            except ValueError:
                pass  # too many particles for one cloth: region by region
        if cloth is not None:
            for r in spill.regions(0.0):
                t = taken[r.rec["gidx"]]
                cloth.add(r.x[t], r.y[t], r.z[t], r.rec["gidx"][t])
            cloth.settle()
        for r in spill.regions(0.0 if cloth is not None else buffer):
            t = taken[r.rec["gidx"]]
            if cloth is not None:
                t &= r.core
            flags = np.zeros(r.rec.size, dtype=np.uint8)
            if t.any():
                judge = cloth.ground if cloth is not None else ground.ground
                flags[t] = judge(*(np.ascontiguousarray(v[t]) for v in (r.x, r.y, r.z)))
            _finish(r, out, taken, flags[r.core], post)
    return out

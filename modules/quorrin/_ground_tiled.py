"""Tiled ground extraction with the whole file's surface: the morphological filter's raster and
the cloth are built over the whole file, as the whole-file run builds them, so that every point
comes out as it does there.

Neither is local. The cloth hangs on points far away, and stops when the whole cloth is still;
SMRF fills the cells it calls objects from the nearest others, which lie a whole object away, and
low noise left in the file makes the objects cover most of it. Both are small beside the points,
though (a raster cell or a cloth particle takes some 25-80 bytes, a point of the spill 23, and
there are many points to a cell), so the spill is visited tile by tile, without neighbours: once
to gather each cell's lowest point or each particle's nearest, then, the surface settled, to
judge every point against it and run the stages after the filter.

The surface spans the bounds of the points the filter takes. Without ELM the spill's observer
knows them, and SMRF gathers its lowest points as the file is spilled (_Gathered), so that only
the judging reads the spill; ELM's marks (points the filter leaves out) depend on their cells, so with ELM the
stages before the filter run first, region by region with one ELM cell of buffer, and every
point's class and whether the filter takes it are kept for the later visits. A surface beyond
the filter's size limit is left to region-by-region runs of the whole list with the buffer of
the filter's reach.
"""
from __future__ import annotations

import contextlib
import math
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

import corvath
import heskin
from pointstages._core import mark_taken

from . import _constants
from ._anchors import GridAnchors
from ._constants import GROUND_CLASS
from ._input import rows_by_id, run_stages
from ._kinds import Kinds, after_filter, before_filter
from ._tile_runs import TILE_REORDER_FAILED, as_index, run_stages_on_points, tile_array
from ._tiled import PerTile, Region, Spill, classify_over, counted_layout

OTHER_CLASS = 1
GROUND_FILTERS = ("filters.smrf", "filters.csf")


def elm_cell(stages: list[Any]) -> float:
    """The cell of the list's ELM pass, 0 without one."""
    return sum(float(s.options["cell"]) for s in stages if getattr(s, "NAME", "") == "filters.elm")


def _split(stages: list[Any]) -> tuple[list[Any], Any, list[Any]]:
    i = next(k for k, s in enumerate(stages) if getattr(s, "NAME", "") in GROUND_FILTERS)
    return stages[:i], stages[i], stages[i + 1:]


class _Before:
    """What the stages before the ground filter make of every point: its class so far (kept in
    `out` until its own tile gives it its last) and whether the filter takes it. They look at
    each point alone, then a tile alone serves; with ELM, whose marks depend on their cells,
    they run once over the whole file beforehand with one ELM cell of buffer, which also gives
    the bounds of the points taken."""

    def __init__(self, spill: Spill, out: np.ndarray, taken: np.ndarray, pre: list[Any], ground: Any,
                 bounds: tuple[float, ...] | None, cell: float) -> None:
        self.pre, self.ground, self.out, self.taken = pre, ground, out, taken
        self.bounds = bounds
        self.whole_file = bool(cell)
        if self.whole_file:
            low, high = [math.inf] * 3, [-math.inf] * 3
            for r in spill.regions(cell):
                t = self.run(r)
                if t.any():
                    for axis, v in enumerate((r.x, r.y, r.z)):
                        low[axis], high[axis] = min(low[axis], float(v[t].min())), max(high[axis], float(v[t].max()))
            self.bounds = (*low, *high) if math.isfinite(low[0]) else None

    def run(self, r: Region) -> np.ndarray:
        """Runs the stages on region `r` and keeps its own points' class and whether taken;
        the mask of those taken among its own points."""
        a = tile_array(r.x, r.y, r.z, r.rec["cls"], rn=r.rec["rn"], nr=r.rec["nr"])
        done = run_stages(a, self.pre)
        done = done[rows_by_id(done, a.size, TILE_REORDER_FAILED)]
        t = self.ground.taken(done)
        t &= r.core_mask()
        self.out[r.core_gidx] = done["Classification"][r.core]
        self.taken[r.core_gidx] = t[r.core]
        return t

    def of(self, r: Region) -> np.ndarray:
        """The points of tile `r` (read without buffer) the filter takes; run on it first
        unless the whole file went before."""
        return self.taken[r.rec["gidx"]] if self.whole_file else self.run(r)


class _Gathered:
    """The SMRF raster's lowest points gathered while the file is spilled, so that the surface
    needs no reading of the spill. The points' own bounds are known only at the spill's end, so
    the raster is laid over the header's box and cut down to them then: every point keeps its
    cell when they begin at the box's lower corner (the header's minimum is a point the filter
    takes, as it mostly is) and end within it. Otherwise, or when the filter turns out to take
    every return, the surface is gathered from the spill after all. Without ELM the stages
    before the filter look at a point's kind alone (_kinds), so a batch's points serve as a
    tile's; they give every point's class so far and whether the filter takes it into `out` and
    `taken`."""

    def __init__(self, layout: dict[str, Any], stages: list[Any], out: np.ndarray, taken: np.ndarray) -> None:
        # The stages as given: their anchors are known only after the spill, and only the
        # filter's grid, not the points it takes, depends on them.
        self.pre, self.ground, _post = _split(stages)
        self.out, self.taken = out, taken
        self.low, self.high = [math.inf, math.inf], [-math.inf, -math.inf]
        self.surface = None
        if getattr(self.ground, "NAME", "") != "filters.smrf":
            return
        for stage in self.pre + [self.ground]:
            stage.prepare()
        try:
            self.surface = self.ground.tiled(corvath.bbox3_from_layout(layout))
        except ValueError:  # a header box beyond the raster's limit, or not finite
            pass

    def observe(self, gidx: np.ndarray, x: np.ndarray, y: np.ndarray, z: np.ndarray, kinds: Kinds) -> None:
        if self.surface is None:
            return
        cls_of, taken_of = before_filter(kinds, self.pre, self.ground)
        kinds.put(cls_of, gidx, self.out)
        kinds.put(taken_of, gidx, self.taken.view(np.uint8))
        groups = taken_of[kinds.present]
        if groups.any():
            self.surface.add(x, y, z, take=kinds.values(taken_of))
            box = kinds.boxes(x, y, z, groups)[0]
            self.low = [min(self.low[0], float(box[0])), min(self.low[1], float(box[1]))]
            self.high = [max(self.high[0], float(box[3])), max(self.high[1], float(box[4]))]

    def surface_for(self, bounds: tuple[float, ...] | None, every_return: bool) -> Any:
        """The gathered surface when it serves the points of `bounds`, else None."""
        surface, self.surface = self.surface, None
        if surface is None or bounds is None or every_return:
            return None
        if self.low != [bounds[0], bounds[1]] or self.high != [bounds[3], bounds[4]]:
            return None
        return surface if surface.cut_to(bounds[0], bounds[1], bounds[3], bounds[4]) else None


def ground_per_tile(stages: list[Any], anchors: GridAnchors | None) -> PerTile:
    """Each region through the stage list, its grids on the whole file's lines when `anchors`
    (filled by the spill) is given."""
    def per_tile(x: np.ndarray, y: np.ndarray, z: np.ndarray, rec: np.ndarray, info: dict[str, Any]) -> np.ndarray:
        region_stages = stages if anchors is None else anchors.applied(stages)
        return run_stages_on_points(x, y, z, rec["cls"].copy(), region_stages, None, rec["rn"], rec["nr"])

    return per_tile


def classify_ground_tiled(in_path: str, out_path: str, q: float, compose: Any, stages: list[Any],
                          reach: float) -> np.ndarray:
    """Every point's class from a ground stage list; `reach` is the buffer of the regions that
    serve a surface too large for one piece."""
    anchors = GridAnchors()
    cell = elm_cell(stages)
    layout = counted_layout(in_path)
    out = np.zeros(int(layout["n_points"]), dtype=np.uint8)
    taken = np.zeros(out.size, dtype=bool)
    gathered = None if cell else _Gathered(layout, stages, out, taken)

    def observe(gidx: np.ndarray, x: np.ndarray, y: np.ndarray, z: np.ndarray, cls: np.ndarray, rn: np.ndarray,
                nr: np.ndarray) -> None:
        kinds = Kinds.of_points(cls, rn, nr, x, y, z)
        anchors.observe(x, y, z, kinds)
        if gathered is not None:
            gathered.observe(gidx, x, y, z, kinds)

    # The observer's passes overlap the spill's own work on the next batch.
    behind = heskin.Behind(observe)
    try:
        spill = Spill(in_path, out_path, q, cell, compose, behind)
    except BaseException:
        with contextlib.suppress(Exception):  # the spill's error is the one to tell
            behind.close()
        raise
    with spill:
        behind.close()
        pre, ground, post = _split(anchors.applied(stages))
        for stage in pre + [ground] + post:
            stage.prepare()
        before = _Before(spill, out, taken, pre, ground, anchors.ground_bounds(), cell)
        surface = None if gathered is None else gathered.surface_for(before.bounds, anchors.every_return)
        if surface is None and before.bounds is not None:
            try:
                surface = ground.tiled(before.bounds)
            except ValueError:  # too many cells or particles for one surface
                per_tile = ground_per_tile(stages, anchors if _constants.ALIGN_ON else None)
                return classify_over(spill, reach + cell, per_tile)
            for r in spill.regions(0.0):
                t = as_index(before.of(r))
                surface.add(r.x[t], r.y[t], r.z[t], np.ascontiguousarray(r.rec["gidx"][t]))
        written = 0
        t_tile = time.time()
        # The surface settles, and each next region is read, while the last is judged.
        with ThreadPoolExecutor(max_workers=1) as pool:
            settled = None if surface is None else pool.submit(surface.settle)
            for r in spill.regions(0.0):
                gidx = np.ascontiguousarray(r.rec["gidx"])
                t = before.of(r) if surface is None else before.taken[gidx]
                cls = out[gidx]
                if t.any():
                    settled.result()
                    i = as_index(t)
                    flags = surface.ground(r.x[i], r.y[i], r.z[i])
                    mark_taken(cls, t, flags, GROUND_CLASS, OTHER_CLASS)
                after_filter(cls, r.rec["cls"], post, gidx, out)
                written += r.rec.size
                spill.tile_line(r, r.rec.size, t_tile)
                t_tile = time.time()
            if settled is not None:
                settled.result()  # a surface no point needed still tells its failure
        spill.check_written(written)
    return out

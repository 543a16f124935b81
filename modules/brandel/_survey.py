"""An input's facts read from its points rather than its header: how many there are, the bounds
of the points as the file stores them, how many hold chosen classes, and whether a COPC file's
points lie where its header and hierarchy say.

The build takes them when a header's bounds cannot be taken at their word; the import check
takes them always, so that it tells what the build will meet. A LAS or LAZ file's records are
read as the build's split reads them (heskin.chunks_of, every LAZ layer decoded): a layer the
build cannot decode is refused here in the same words.
"""
from __future__ import annotations

from collections.abc import Iterable
from contextlib import closing

import numpy as np

from . import _core
from ._e57 import Extent, las_format, require_finite
from ._errors import reading
from ._frame import InputFacts, header_facts
from ._octree import _threads
from ._records import _quantize
from ._tiles import return_field

# Points read at a time.
CHUNK_POINTS: int = 2_000_000
# Formats 0-5 keep the class in 5 bits: classes from 32 on cannot occur.
_FIRST_FULL_CLASS_FORMAT: int = 6
# How far (in the file's steps) a point may lie beyond the header's bounds and still be held
# by them. A LAS or LAZ writer may give the bounds before its points were rounded, and its
# points may move by a step once more (as the build's frame allows for). A COPC file's points
# are rounded once: half a step, the room a point placed in its node's cube has too.
_HEADER_STEPS: float = 1.0
_COPC_HEADER_STEPS: float = 0.5


def point_facts(path: str, name: str, classes: Iterable[int] = ()) -> InputFacts:
    """The facts of the LAS, LAZ or E57 file at path with its points' own count and bounds as
    the build stores them; `classes` are the class codes whose points are counted (E57 has none)."""
    if path.lower().endswith(".e57"):
        return _e57_facts(path, name)
    return _las_facts(path, name, classes)


def _e57_facts(path: str, name: str) -> InputFacts:
    """The facts of the LAS file the build turns the E57 file at path into, without writing it."""
    from pointstages.e57.scan import scan_fields, scan_parts

    extent = Extent()
    with reading(name):
        fields = scan_fields(path)
        for _, part in scan_parts(path, attributes=False):
            extent.add(part.xyz)
        require_finite(extent, name)
    scale, offsets = extent.scale(), extent.offsets()
    if extent.points:
        mins = tuple(float(_quantize(v, scale, o)) for v, o in zip(extent.lo, offsets))
        maxs = tuple(float(_quantize(v, scale, o)) for v, o in zip(extent.hi, offsets))
    else:
        mins = maxs = (0.0, 0.0, 0.0)
    # Formats 1 and 3 carry GPS times; the converted file leaves them 0, of the GPS week.
    return InputFacts(name, extent.points, las_format(fields), (scale,) * 3, tuple(offsets), mins, maxs, False,
                      surveyed=True)


def _las_facts(path: str, name: str, classes: Iterable[int]) -> InputFacts:
    import heskin
    import laspy
    import safe_files
    from pointstages import _core as records_core

    stated = header_facts(path, name)  # its counts and lengths held against the file
    wanted = sorted(set(classes)) if stated.pdrf >= _FIRST_FULL_CLASS_FORMAT else []
    low = np.full(3, np.iinfo(np.int64).max)
    high = np.full(3, np.iinfo(np.int64).min)
    per_class = np.zeros(256, dtype=np.int64)
    points = 0
    threads = _threads(None)
    copc = path.lower().endswith(".copc.laz")
    with reading(name):
        nodes = _CopcNodes(path) if copc else None
        with laspy.open(safe_files.open_regular(path)) as f:
            header = f.header
        returns = return_field(header.point_format)
        with closing(heskin.chunks_of(path, header, CHUNK_POINTS)) as chunks:
            for rows in chunks:
                if not len(rows):
                    continue
                if nodes is not None:
                    nodes.hold(rows, points, threads)
                points += len(rows)
                stats = records_core.record_stats(rows.reshape(-1), rows.shape[1], len(rows), *returns, threads)
                np.minimum(low, stats["lows"], out=low)
                np.maximum(high, stats["highs"], out=high)
                if wanted:
                    per_class += np.bincount(rows[:, heskin.OFF_CLASSIFICATION], minlength=256)
    counts = {c: int(per_class[c]) for c in wanted}
    if not points:
        return InputFacts(stated.name, 0, stated.pdrf, stated.scales, stated.offsets, stated.mins, stated.maxs,
                          stated.gps_adjusted, counts, True, surveyed=True)
    scales, offsets = np.asarray(stated.scales), np.asarray(stated.offsets)
    # Real coordinates as every reader computes them from the stored integers.
    mins, maxs = low * scales + offsets, high * scales + offsets
    room = scales * (_COPC_HEADER_STEPS if copc else _HEADER_STEPS)
    holds = bool(stated.bounds_known and (mins >= np.asarray(stated.mins) - room).all()
                 and (maxs <= np.asarray(stated.maxs) + room).all())
    return InputFacts(stated.name, points, stated.pdrf, stated.scales, stated.offsets,
                      tuple(float(v) for v in mins), tuple(float(v) for v in maxs), stated.gps_adjusted, counts, holds,
                      surveyed=True, nodes_hold=nodes is None or not nodes.outside)


class _CopcNodes:
    """A COPC file's nodes in its point order (by where their chunks lie, as heskin reads them),
    each decoded batch of its points held against their nodes' cubes in the C++ core."""

    def __init__(self, path: str) -> None:
        import heskin

        layout = heskin.read_layout(path)
        self.keys = np.array([node["key"] for node in layout["nodes"]], dtype=np.int32).reshape(-1, 4)
        counts = np.array([node["count"] for node in layout["nodes"]], dtype=np.int64)
        self.ends = np.cumsum(counts)
        self.starts = self.ends - counts
        self.center, self.half = heskin.cube_of(layout)
        self.scales, self.offsets = layout["scales"], layout["offsets"]
        self.outside = 0  # points more than half a step outside their node's cube

    def hold(self, rows: np.ndarray, first: int, threads: int) -> None:
        """Counts the points of rows (the file's points from position `first` on) outside their cubes."""
        last = first + len(rows)
        lo = int(np.searchsorted(self.ends, first, side="right"))
        hi = int(np.searchsorted(self.starts, last, side="left"))
        counts = np.minimum(self.ends[lo:hi], last) - np.maximum(self.starts[lo:hi], first)
        self.outside += int(_core.rows_outside_nodes(rows, self.keys[lo:hi], counts, self.center, self.half,
                                                     self.scales, self.offsets, threads).sum())

"""Root cube and node assignment of a COPC octree, on the shared C++ core.

`assign_nodes` gives a `NodeAssignment`: (key, positions) pairs in ascending key order,
key = (d, x, y, z), positions ascending int64 indices into xyz. A sampled node holds at
most one point per cell of a grid³ lattice over its cube; the rest go down to its
children, until a node has at most max_node points (and is at least leaf_min_depth deep)
or is max_depth deep. The result does not depend on the thread count.
"""
from __future__ import annotations

import operator
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from . import _core
from ._errors import OctreeError
from ._settings import GRID, MAX_DEPTH, MAX_NODE

Key = tuple[int, int, int, int]
NodeAssignment = list[tuple[Key, np.ndarray]]


def _three(values: Any, name: str) -> np.ndarray:
    arr = np.ascontiguousarray(values, dtype=np.float64)
    if arr.shape != (3,):
        raise OctreeError(f"{name} の形 は (3,) が必要ですが、{arr.shape} です")
    return arr


def thread_count(threads: int | None) -> int:
    """The threads a parallel call runs on: `threads` as given, every processor this process
    may run on when None."""
    if threads is None:
        return len(os.sched_getaffinity(0))
    return operator.index(threads)


def choose_cube(mins: Any, maxs: Any) -> tuple[tuple[float, float, float], float]:
    """(center, half) of the cube anchored at mins whose side is the largest extent (1.0 without one)."""
    return _core.choose_cube(_three(mins, "mins"), _three(maxs, "maxs"))


def assign_nodes(
    xyz: Any,
    center: Sequence[float],
    halfsize: float,
    grid: int = GRID,
    max_node: int = MAX_NODE,
    max_depth: int = MAX_DEPTH,
    leaf_min_depth: int = 0,
    *,
    threads: int | None = None,
) -> NodeAssignment:
    """Distribute the n × 3 points over octree nodes; threads None means every processor."""
    positions, keys, starts, counts = assign_spans(xyz, center, halfsize, grid, max_node, max_depth,
                                                   leaf_min_depth, threads)
    ends = starts + counts
    return [
        (tuple(key), positions[start:end])
        for key, start, end in zip(keys.tolist(), starts.tolist(), ends.tolist())
    ]


def assign_spans(xyz: Any, center: Sequence[float], halfsize: float, grid: int, max_node: int, max_depth: int,
                 leaf_min_depth: int, threads: int | None
                 ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """assign_nodes as the core gives it: (positions, keys (k, 4), starts, counts), the nodes'
    positions back to back in key order, node i's at positions[starts[i]:starts[i] + counts[i]]."""
    points = np.ascontiguousarray(xyz, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 3:
        raise OctreeError(f"xyz の形 は (n, 3) が必要ですが、{points.shape} です")
    middle = _three([center[0], center[1], center[2]], "center")
    try:
        return _core.assign_nodes(
            points,
            middle,
            float(halfsize),
            operator.index(grid),
            operator.index(max_node),
            operator.index(max_depth),
            operator.index(leaf_min_depth),
            thread_count(threads),
        )
    except ValueError as exc:
        raise OctreeError(str(exc)) from None

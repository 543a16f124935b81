"""The octree (copc_octree) as brandel offers it: the same functions and settings, with a
refused argument raised as BrandelError, as every other refusal of brandel is."""
from __future__ import annotations

import functools
from collections.abc import Callable
from typing import Any

import copc_octree
from copc_octree import GRID, MAX_DEPTH, MAX_NODE, Key, NodeAssignment
from copc_octree import thread_count as _threads

from ._errors import BrandelError


def _refusals_as_brandel(function: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except copc_octree.OctreeError as e:
            raise BrandelError(str(e)) from None

    return call


choose_cube = _refusals_as_brandel(copc_octree.choose_cube)
assign_nodes = _refusals_as_brandel(copc_octree.assign_nodes)
_assign_spans = _refusals_as_brandel(copc_octree.assign_spans)

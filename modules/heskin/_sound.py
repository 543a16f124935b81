"""A COPC file held against what every reader of it relies on before it follows the
hierarchy: its header (check_head), then each node's key (and each child page link's) inside
its depth's division of the cube, its count a count, its chunk inside the point data and
able to hold that count; a root; and the header's point count the sum of the nodes'.
read_layout describes a file as it is; this says whether it can be read."""
from __future__ import annotations

import os
from collections.abc import Iterable
from typing import Any

import safe_files
from failure_texts import copc_faults

from ._errors import CopcError
from ._head import check_head
from ._layout import CopcLayout, Key, read_layout_and_links
from ._laz_chunk import MAX_POINTS_PER_BYTE
from ._nodes import MAX_NODE_POINTS

# Deepest key a reader can place: 2^d cubes per axis must fit a signed 32-bit index.
MAX_KEY_DEPTH: int = 30


def check_file(path: str | os.PathLike[str], max_node_points: int = MAX_NODE_POINTS) -> CopcLayout:
    """The layout of the COPC file at path once its header and hierarchy hold (CopcError says
    the first fault found); anything but a regular file is refused unread (NotRegularFile)."""
    with safe_files.open_regular(os.fspath(path)) as f:
        size = os.fstat(f.fileno()).st_size
        check_head(f, size)
    layout, page_links = read_layout_and_links(path)
    check_layout(layout, size, max_node_points, page_links)
    return layout


def check_layout(layout: dict[str, Any], file_size: int, max_node_points: int = MAX_NODE_POINTS,
                 page_links: Iterable[Key] = ()) -> None:
    """Raise CopcError saying what is wrong with the hierarchy of a layout whose header holds
    (check_file), whose entries linking child pages have `page_links` for keys; `max_node_points`
    is the most points one node may hold for the reader at hand."""
    if not all(_inside_cube(key) for key in page_links):
        raise CopcError(copc_faults.NODE_OUTSIDE_CUBE)
    keys = set()
    total = 0
    for node in layout["nodes"] + layout["empty_nodes"]:
        key = tuple(node["key"])
        if not _inside_cube(key):
            raise CopcError(copc_faults.NODE_OUTSIDE_CUBE)
        keys.add(key)
        count = node.get("count", 0)
        if count < 0:
            raise CopcError(copc_faults.NODE_COUNT_INVALID)
        if count > max_node_points:
            raise CopcError(copc_faults.NODE_TOO_LARGE)
        if count:
            offset, size = node["offset"], node["size"]
            if offset < layout["offset_to_point"] or size <= 0 or offset + size > file_size:
                raise CopcError(copc_faults.NODE_DATA_OUTSIDE)
            if count > size * MAX_POINTS_PER_BYTE:
                raise CopcError(copc_faults.NODE_DENSE)
        total += count
    if (0, 0, 0, 0) not in keys:
        raise CopcError(copc_faults.NO_ROOT)
    if total != layout["n_points"]:
        raise CopcError(copc_faults.POINT_COUNT_MISMATCH)


def _inside_cube(key: Key) -> bool:
    """Whether a key names a cube of its depth's division of the octree's cube."""
    d, x, y, z = key
    return 0 <= d <= MAX_KEY_DEPTH and all(0 <= v < 2**d for v in (x, y, z))

"""Which run of the file point order belongs to each octree node of a COPC file: the octree
cube and node entries read from the hierarchy pages alone, never the point data. The header
and records are found as heskin finds them (heskin.read_head: its CopcError says why a file is
no COPC file); a fault of the pages is told in the words heskin's check uses for it. A run that
reads a COPC file's points through another decoder than heskin's asks copc_node_slices first,
which holds the file's LAZ record to the rule of every reader of a COPC file."""

import os
from typing import Any, BinaryIO

import heskin
from failure_texts import copc_faults

from ._files import open_regular

HierarchyEntry = tuple[tuple[int, int, int, int], int, int, int]


def parse_copc_hierarchy(
    path: str,
) -> tuple[tuple[float, float, float], float, list[HierarchyEntry]]:
    """(centre, half size, entries with points in walk order); a child page's
    entries stand where the page's reference stands."""
    with open(path, "rb") as f:
        layout, _ = heskin.read_head(f)
        return _walk(f, layout)


def _walk(f: BinaryIO, layout: dict[str, Any]) -> tuple[tuple[float, float, float], float, list[HierarchyEntry]]:
    """parse_copc_hierarchy of the file open in `f`, whose header and records are `layout`
    (heskin.read_head)."""
    cx, cy, cz, halfsize, _spacing, root_off, root_size = heskin.COPC_INFO_LAYOUT.unpack_from(layout["copc_info"])
    file_size = os.fstat(f.fileno()).st_size
    nodes: list[HierarchyEntry] = []
    seen: set[tuple[int, int]] = set()

    def page(off: int, size: int) -> list[tuple[int, ...]]:
        # A damaged hierarchy may list a page twice (or itself), or pages that overlap:
        # every page once, and no more page bytes than the file holds.
        nonlocal read
        if (off, size) in seen:
            raise ValueError(copc_faults.PAGE_LOOP)
        seen.add((off, size))
        if size <= 0 or off <= 0 or off + size > file_size or size % heskin.HIER_ENTRY:
            raise ValueError(copc_faults.PAGE_OUT_OF_PLACE)
        read += size
        if read > file_size:
            raise ValueError(copc_faults.PAGES_OVERLAP)
        f.seek(off)
        return list(heskin.HIER_ENTRY_LAYOUT.iter_unpack(f.read(size)))

    # Depth first without recursion, so chains of any depth are followed.
    read = 0
    stack = [iter(page(root_off, root_size))]
    while stack:
        entry = next(stack[-1], None)
        if entry is None:
            stack.pop()
            continue
        d, x, y, z, offset, byte_size, count = entry
        if count == -1:
            stack.append(iter(page(offset, byte_size)))
        elif count > 0:
            nodes.append(((d, x, y, z), offset, byte_size, count))

    return (cx, cy, cz), halfsize, nodes


def hierarchy_node_slices(path: str, total_points: int) -> list[list]:
    """`NodeSlice` list [key text, start, count] in file point order (nodes by
    chunk offset); the counts must add up to `total_points`."""
    return _slices(parse_copc_hierarchy(path)[2], total_points)


def _slices(nodes: list[HierarchyEntry], total_points: int) -> list[list]:
    """The slices of `nodes` (hierarchy_node_slices), once they hold `total_points`."""
    slices: list[list] = []
    start = 0
    for (d, x, y, z), _offset, _size, count in sorted(nodes, key=lambda e: e[1]):
        slices.append([f"{d}-{x}-{y}-{z}", start, count])
        start += count
    if start != total_points:
        raise ValueError(copc_faults.POINT_COUNT_MISMATCH)
    return slices


def copc_node_slices(path: str) -> list[list]:
    """hierarchy_node_slices of the COPC file at `path` for the points its header counts, once
    its LAZ record describes the chunks the page reads (heskin.copc_record): what a run that
    needs a COPC file asks before it reads a point. Anything but a regular file is refused
    unread."""
    with open_regular(path) as f:
        head, user_ids = heskin.read_head(f)
        heskin.copc_record(head, user_ids)
        nodes = _walk(f, head)[2]
    return _slices(nodes, head["n_points"])

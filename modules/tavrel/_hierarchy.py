"""Which run of the file point order belongs to each octree node of a COPC
file: the octree cube and node entries read from the hierarchy pages alone,
never the point data. A fault is told in the words heskin's check uses for it."""

import os
import struct
from typing import BinaryIO

from failure_texts import copc_faults

_LAS_HEADER_SIZE: int = 375
_VLR_HEADER = struct.Struct("<2x16sH34x")
_INFO = struct.Struct("<5d2Q104x")
_ENTRY = struct.Struct("<4iQii")

HierarchyEntry = tuple[tuple[int, int, int, int], int, int, int]


def _read_exact(f: BinaryIO, n: int) -> bytes:
    data = f.read(n)
    if len(data) != n:
        raise ValueError("COPC ファイルが途中で切れている")
    return data


def parse_copc_hierarchy(
    path: str,
) -> tuple[tuple[float, float, float], float, list[HierarchyEntry]]:
    """(centre, half size, entries with points in walk order); a child page's
    entries stand where the page's reference stands."""
    with open(path, "rb") as f:
        if f.read(4) != b"LASF":
            raise ValueError("LAS/COPC ファイルではない")
        f.seek(_LAS_HEADER_SIZE)
        raw_user, record_id = _VLR_HEADER.unpack(_read_exact(f, _VLR_HEADER.size))
        user_id = raw_user.rstrip(b"\0").decode("utf-8")
        if user_id != "copc" or record_id != 1:
            raise ValueError("COPC ファイルではありません（最初のレコードが copc 情報ではありません）")
        cx, cy, cz, halfsize, _spacing, root_off, root_size = _INFO.unpack(_read_exact(f, _INFO.size))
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
            if size <= 0 or off <= 0 or off + size > file_size or size % _ENTRY.size:
                raise ValueError(copc_faults.PAGE_OUT_OF_PLACE)
            read += size
            if read > file_size:
                raise ValueError(copc_faults.PAGES_OVERLAP)
            f.seek(off)
            return list(_ENTRY.iter_unpack(_read_exact(f, size)))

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
    _, _, nodes = parse_copc_hierarchy(path)
    slices: list[list] = []
    start = 0
    for (d, x, y, z), _offset, _size, count in sorted(nodes, key=lambda e: e[1]):
        slices.append([f"{d}-{x}-{y}-{z}", start, count])
        start += count
    if start != total_points:
        raise ValueError(copc_faults.POINT_COUNT_MISMATCH)
    return slices

"""Reading a COPC file's description: header, VLRs and the whole octree hierarchy; the header
and records as every reader of a COPC file finds them (read_head)."""
from __future__ import annotations

import math
import os
import struct
from typing import Any, BinaryIO

from failure_texts import copc_faults

from ._constants import (
    COPC_INFO_LAYOUT,
    COPC_INFO_RECORD_ID,
    COPC_INFO_VLR_SIZE,
    HIER_ENTRY,
    HIER_ENTRY_LAYOUT,
    LAS_HEADER_SIZE_14,
    STD_LEN,
)
from ._errors import INFO_NOT_FIRST, CopcError, not_copc
from ._head import las_14_head, vlr_headers
from ._laz_record import head_laz_record

CopcLayout = dict[str, Any]
Key = tuple[int, int, int, int]
# Hierarchy pages a walk follows at most, as many as the page follows: a file of a few hundred
# megabytes could list millions of one-entry pages.
MAX_PAGES: int = 100_000


def read_layout(path: str | os.PathLike[str]) -> CopcLayout:
    """Header, every VLR and the whole hierarchy of a COPC file; no point data."""
    return read_layout_and_links(path)[0]


def read_layout_and_links(path: str | os.PathLike[str]) -> tuple[CopcLayout, list[Key]]:
    """read_layout, and the key of every hierarchy entry that links a child page, which no
    layout keeps (the page refuses one outside the cube as it does a node)."""
    size = os.stat(path).st_size
    with open(path, "rb") as f:
        layout, user_ids = read_head(f)
        layout["laszip_record_data"] = head_laz_record(layout, user_ids)
        nodes: list[dict[str, Any]] = []
        empties: list[dict[str, Any]] = []
        links: list[Key] = []
        root_off, root_size = COPC_INFO_LAYOUT.unpack_from(layout["copc_info"])[5:]
        _walk(f, size, root_off, root_size, nodes, empties, set(), links)
    nodes.sort(key=lambda node: node["offset"])
    layout["nodes"] = nodes
    layout["empty_nodes"] = empties
    return layout, links


def read_head(f: BinaryIO) -> tuple[CopcLayout, list[bytes]]:
    """The header, VLRs and copc info record of the COPC file open in `f` as every reader finds
    them (a LAS 1.4 header, the VLRs it counts between it and the point data, the first the
    copc info record), and the user id field of each VLR as stored; CopcError says why a file
    is no COPC file, or that its records reach past its point data, in the check's words.
    Nothing past the point data's offset is read, whatever count the header states."""
    head = las_14_head(f)[:LAS_HEADER_SIZE_14]
    point_data, n_vlr = struct.unpack_from("<II", head, 96)
    if n_vlr == 0:
        raise not_copc(INFO_NOT_FIRST)
    read = []
    for fields, at in vlr_headers(f, point_data, n_vlr):
        read.append(_vlr(fields, f, at))
        if len(read) == 1 and not _is_copc_info(read[0][1]):
            raise not_copc(INFO_NOT_FIRST)
    pdrf = head[104] & 63
    if pdrf not in STD_LEN:
        raise CopcError(f"COPC は PDRF 6-8 が必須: {pdrf}")
    copc_info = read[0][1]["data"]
    cube = COPC_INFO_LAYOUT.unpack_from(copc_info)[:5]
    if not all(math.isfinite(v) for v in cube) or cube[3] <= 0 or cube[4] < 0:
        # The cube places every node: a reader cannot place them in one without a size.
        raise CopcError("COPC の立方体が正しくありません")
    layout: CopcLayout = {
        "pdrf": pdrf,
        "point_len": struct.unpack_from("<H", head, 105)[0],
        "offset_to_point": point_data,
        "n_vlr": n_vlr,
        "legacy_count": struct.unpack_from("<I", head, 107)[0],
        "scales": struct.unpack_from("<3d", head, 131),
        "offsets": struct.unpack_from("<3d", head, 155),
        "n_points": struct.unpack_from("<Q", head, 247)[0],
        "header_bytes": head,
        "vlrs": [vlr for _, vlr in read],
        "copc_info": copc_info,
    }
    return layout, [user_id for user_id, _ in read]


def _is_copc_info(vlr: dict[str, Any]) -> bool:
    return (vlr["user_id"] == "copc" and vlr["record_id"] == COPC_INFO_RECORD_ID
            and len(vlr["data"]) == COPC_INFO_VLR_SIZE)


def cube_of(layout: CopcLayout) -> tuple[tuple[float, float, float], float]:
    """(centre, halfsize) of the octree's cube, as the layout's COPC info record states it."""
    cx, cy, cz, half = COPC_INFO_LAYOUT.unpack_from(layout["copc_info"])[:4]
    return (cx, cy, cz), half


def _vlr(fields: tuple[int, bytes, int, int, bytes], f: BinaryIO, at: int) -> tuple[bytes, dict[str, Any]]:
    """(the user id field as stored, the VlrRecord) of a VLR whose payload starts at `at`; a
    payload cut by the end of the file is kept as far as it goes."""
    _reserved, user_id, record_id, length, desc = fields
    f.seek(at)
    return user_id, {
        "user_id": user_id.rstrip(b"\0").decode("ascii", errors="replace"),
        "record_id": record_id,
        "desc": desc,
        "data": f.read(length),
    }


def _walk(
    f: BinaryIO,
    size: int,
    off: int,
    page_size: int,
    nodes: list[dict[str, Any]],
    empties: list[dict[str, Any]],
    seen: set[tuple[int, int]],
    links: list[Key] | None = None,
) -> None:
    """Read the page at off, then (depth first, in listed order) the child pages it lists; the
    keys of the entries that link them go to `links`.

    Chains of any depth are followed without recursion; a page reached twice is refused, and
    pages that together hold more bytes than the file are refused as overlapping, so the walk
    reads at most the file's size, in at most MAX_PAGES pages."""
    pending = [(off, page_size)]
    read = 0
    while pending:
        off, page_size = pending.pop()
        if (off, page_size) in seen:
            raise CopcError(copc_faults.PAGE_LOOP)
        seen.add((off, page_size))
        if page_size <= 0 or off <= 0 or off + page_size > size or page_size % HIER_ENTRY:
            raise CopcError(copc_faults.PAGE_OUT_OF_PLACE)
        read += page_size
        if read > size:
            raise CopcError(copc_faults.PAGES_OVERLAP)
        if len(seen) > MAX_PAGES:
            raise CopcError(copc_faults.PAGES_TOO_MANY)
        f.seek(off)
        children: list[tuple[int, int]] = []
        for d, x, y, z, offset, byte_size, count in HIER_ENTRY_LAYOUT.iter_unpack(f.read(page_size)):
            if count == -1:
                children.append((offset, byte_size))
                if links is not None:
                    links.append((d, x, y, z))
            elif count == 0:
                empties.append({"key": (d, x, y, z)})
            else:
                nodes.append({"key": (d, x, y, z), "offset": offset, "size": byte_size, "count": count})
        pending.extend(reversed(children))

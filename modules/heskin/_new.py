"""Header, VLRs and layout of a COPC file not yet written."""
from __future__ import annotations

import datetime
import struct
from collections.abc import Sequence
from typing import Any

from ._constants import (
    COPC_INFO_RECORD_ID,
    COPC_INFO_VLR_SIZE,
    GLOBAL_ENCODING_GPS_ADJUSTED,
    GLOBAL_ENCODING_WKT,
    LAS_HEADER_SIZE_14,
    LASZIP_VLR_RECORD_ID,
    WKT_VLR_RECORD_ID,
)

SOFTWARE: bytes = b"Lumivex"
# LAS point-format byte: bit 7 marks LAZ compression.
LAZ_FORMAT_BIT: int = 128
_NO_DESC: bytes = bytes(32)


def wkt_vlr(wkt: str) -> dict[str, Any]:
    """The spatial-reference VLR of a WKT text (UTF-8, zero-terminated)."""
    data = wkt.encode("utf-8")
    if not data.endswith(b"\0"):
        data += b"\0"
    return {"user_id": "LASF_Projection", "record_id": WKT_VLR_RECORD_ID, "desc": _NO_DESC, "data": data}


def make_header(
    pdrf: int,
    point_len: int,
    scales: Sequence[float],
    offsets: Sequence[float],
    software: bytes = SOFTWARE,
    global_encoding: int = 0,
) -> bytes:
    """The LAS 1.4 public header block of a new file; counts, offsets and bounds stay zero."""
    head = bytearray(LAS_HEADER_SIZE_14)
    head[0:4] = b"LASF"
    struct.pack_into("<H", head, 6, global_encoding)
    head[24:26] = bytes((1, 4))
    name = (software + bytes(32))[:32]
    head[26:58] = name
    head[58:90] = name
    today = datetime.date.today()
    struct.pack_into("<HHH", head, 90, today.timetuple().tm_yday, today.year, LAS_HEADER_SIZE_14)
    struct.pack_into("<BH", head, 104, pdrf | LAZ_FORMAT_BIT, point_len)
    struct.pack_into("<3d", head, 131, *scales)
    struct.pack_into("<3d", head, 155, *offsets)
    return bytes(head)


def layout_for_new(
    pdrf: int,
    point_len: int,
    scales: Sequence[float],
    offsets: Sequence[float],
    center: Sequence[float],
    halfsize: float,
    spacing: float,
    srs_vlrs: Sequence[dict[str, Any]] = (),
    header_bytes: bytes | None = None,
    gps_adjusted: bool = False,
) -> dict[str, Any]:
    """The layout CopcWriter takes for a new file: COPC info, LAZ placeholder, then srs_vlrs.
    gps_adjusted keeps the inputs' GPS time type (adjusted standard GPS time) in a new header."""
    copc_info = bytearray(COPC_INFO_VLR_SIZE)
    struct.pack_into("<5d", copc_info, 0, center[0], center[1], center[2], halfsize, spacing)
    copc_info = bytes(copc_info)
    vlrs = [
        {"user_id": "copc", "record_id": COPC_INFO_RECORD_ID, "desc": _NO_DESC, "data": copc_info},
        {"user_id": "laszip encoded", "record_id": LASZIP_VLR_RECORD_ID, "desc": _NO_DESC, "data": b""},
        *srs_vlrs,
    ]
    has_wkt = any(v["record_id"] == WKT_VLR_RECORD_ID for v in srs_vlrs)
    encoding = (GLOBAL_ENCODING_WKT if has_wkt else 0) | (GLOBAL_ENCODING_GPS_ADJUSTED if gps_adjusted else 0)
    if not header_bytes:
        header_bytes = make_header(pdrf, point_len, scales, offsets, global_encoding=encoding)
    return {
        "pdrf": pdrf,
        "point_len": point_len,
        "scales": tuple(scales),
        "offsets": tuple(offsets),
        "legacy_count": 0,
        "vlrs": vlrs,
        "copc_info": copc_info,
        "header_bytes": header_bytes,
    }

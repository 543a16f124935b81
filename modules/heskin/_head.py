"""A COPC file's header held against the file before anything is read by it: the LAS 1.4
header, the "copc" info record, the VLRs and EVLRs it lists and the root hierarchy page.

The program copies a single COPC input without a tool (commands/copc_file.cpp) and holds its
header to these same faults, in this order and in these words, so that the import check and
the copy refuse a file for the same reason. Every reader finds the VLRs as vlr_headers gives
them: between the header and the point data, whatever count the header states."""
from __future__ import annotations

import math
import struct
from collections.abc import Iterator
from typing import BinaryIO

from ._constants import (
    COPC_INFO_RECORD_ID,
    COPC_INFO_VLR_SIZE,
    EVLR_HDR,
    EVLR_HEADER_LAYOUT,
    LAS_HEADER_SIZE_14,
    STD_LEN,
    VLR_HDR,
    VLR_HEADER_LAYOUT,
)
from ._errors import CUT, INFO_NOT_FIRST, NOT_LAS, NOT_LAS_14, TOO_SHORT, CopcError, not_copc
from ._laz_record import NO_COPC_RECORD, copc_chunk_shape, laz_record

# The header and the "copc" info record that must follow it.
COPC_HEAD_SIZE: int = LAS_HEADER_SIZE_14 + VLR_HDR + COPC_INFO_VLR_SIZE
_INFO = LAS_HEADER_SIZE_14 + VLR_HDR
# Format byte: bit 7 marks LAZ points, bit 6 the pre-1.4 compression that COPC does not use.
_LAZ_BIT, _OLD_LAZ_BIT = 0x80, 0x40


def _damaged(why: str) -> CopcError:
    return CopcError(f"ファイルが壊れています（{why}）")


_EVLR_OUTSIDE = "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）"
_VLRS_PAST_POINTS = "VLR が点データの位置を越えています"


def las_14_head(f: BinaryIO) -> bytes:
    """The first COPC_HEAD_SIZE bytes of the file open in `f` once they start with a LAS 1.4
    header: every reader of a COPC file finds its records after that header."""
    f.seek(0)
    head = f.read(COPC_HEAD_SIZE)
    if len(head) < COPC_HEAD_SIZE:
        raise not_copc(TOO_SHORT)
    if head[:4] != b"LASF":
        raise not_copc(NOT_LAS)
    if head[24:26] != b"\x01\x04":
        raise not_copc(NOT_LAS_14)
    return head


def check_head(f: BinaryIO, size: int) -> None:
    """Raise CopcError saying what is wrong with the header of the COPC file open in `f`
    (`size` bytes): the first fault found."""
    head = las_14_head(f)
    if struct.unpack_from("<H", head, 94)[0] != LAS_HEADER_SIZE_14:
        raise not_copc("見出しの長さが違います")
    _, user_id, record_id, length, _ = VLR_HEADER_LAYOUT.unpack_from(head, LAS_HEADER_SIZE_14)
    if user_id.split(b"\0")[0] != b"copc" or record_id != COPC_INFO_RECORD_ID or length != COPC_INFO_VLR_SIZE:
        raise not_copc(INFO_NOT_FIRST)
    format_byte = head[104]
    pdrf = format_byte & 0x3F
    if pdrf not in STD_LEN:
        raise CopcError(f"COPC で使えない点レコード形式です: {pdrf}")
    if format_byte & (_LAZ_BIT | _OLD_LAZ_BIT) != _LAZ_BIT:
        raise CopcError("点データが LAZ で圧縮されていません")
    if struct.unpack_from("<H", head, 105)[0] < STD_LEN[pdrf]:
        raise CopcError(f"点レコード長が形式 {pdrf} に足りません")
    for axis, scale, offset in zip("xyz", struct.unpack_from("<3d", head, 131), struct.unpack_from("<3d", head, 155)):
        if not (math.isfinite(scale) and scale > 0):
            raise CopcError(f"{axis} の縮尺が正の数ではありません")
        if not math.isfinite(offset):
            raise CopcError(f"{axis} の原点が数ではありません")
    if not all(math.isfinite(v) for v in struct.unpack_from("<6d", head, 179)):
        raise CopcError("ヘッダーの範囲が数ではありません")
    center_x, center_y, center_z, half, spacing = struct.unpack_from("<5d", head, _INFO)
    if not all(math.isfinite(v) for v in (center_x, center_y, center_z)):
        raise CopcError("COPC の立方体の中心が数ではありません")
    if not (math.isfinite(half) and half > 0):
        raise CopcError("COPC の立方体の大きさが正の数ではありません")
    # The page sizes the points it draws by the spacing.
    if not (math.isfinite(spacing) and spacing >= 0):
        raise CopcError("COPC の点の間隔が 0 以上の数ではありません")
    point_data, n_vlr = struct.unpack_from("<II", head, 96)
    if point_data > size:
        raise not_copc(CUT)
    root_offset, root_size = struct.unpack_from("<QQ", head, _INFO + 40)
    if root_offset > size or root_size > size - root_offset:
        raise not_copc(CUT)
    _check_vlrs(f, point_data, n_vlr, pdrf, struct.unpack_from("<H", head, 105)[0])
    evlr_start, n_evlr = struct.unpack_from("<QI", head, 235)
    _check_evlrs(f, size, point_data, evlr_start, n_evlr)


def _check_vlrs(f: BinaryIO, point_data: int, n_vlr: int, pdrf: int, point_len: int) -> None:
    """Every VLR the header counts lies between the header and the points, the first is the
    "copc" record (its user id padded with zero bytes alone), every user id is text, and the LAZ
    record (laz_record: the one every reader takes) describes the chunks the page and the tools
    read for the header's point records."""
    if n_vlr == 0:
        raise not_copc(INFO_NOT_FIRST)
    place = laz_record(_vlr_places(f, point_data, n_vlr))
    if place is None:
        raise CopcError(NO_COPC_RECORD)
    f.seek(place[0])
    copc_chunk_shape(f.read(place[1]), pdrf, point_len)


def vlr_headers(f: BinaryIO, point_data: int, n_vlr: int) -> Iterator[tuple[tuple[int, bytes, int, int, bytes], int]]:
    """(header fields: reserved, user id, record id, payload length, description; payload
    offset) of each of the `n_vlr` VLRs of the file open in `f`, whose point data starts at
    `point_data`: a count or a record reaching past the point data is refused before anything
    is read, so no count makes a reader read past it; a file cut before its point data ends
    in CUT."""
    if n_vlr > (point_data - LAS_HEADER_SIZE_14) // VLR_HDR:
        raise _damaged(_VLRS_PAST_POINTS)
    at = LAS_HEADER_SIZE_14
    for _ in range(n_vlr):
        if VLR_HDR > point_data - at:
            raise _damaged(_VLRS_PAST_POINTS)
        f.seek(at)
        raw = f.read(VLR_HDR)
        if len(raw) < VLR_HDR:
            raise not_copc(CUT)
        fields = VLR_HEADER_LAYOUT.unpack(raw)
        at += VLR_HDR
        if fields[3] > point_data - at:
            raise _damaged(_VLRS_PAST_POINTS)
        yield fields, at
        at += fields[3]


def _vlr_places(f: BinaryIO, point_data: int, n_vlr: int) -> Iterator[tuple[bytes, int, tuple[int, int]]]:
    """(user id, record id, (payload offset, payload length)) of each VLR, once it holds."""
    for i, ((_, user_id, record_id, length, _), at) in enumerate(vlr_headers(f, point_data, n_vlr)):
        if i == 0 and user_id.rstrip(b"\0") != b"copc":
            raise not_copc(INFO_NOT_FIRST)
        if not _is_text(user_id):
            raise _damaged("VLR の名前が読めません")
        yield user_id, record_id, (at, length)


def _check_evlrs(f: BinaryIO, size: int, point_data: int, start: int, n_evlr: int) -> None:
    """Every EVLR the header counts lies after the points and inside the file; every user id
    is text."""
    if n_evlr == 0:
        return
    if not point_data <= start <= size or n_evlr > (size - start) // EVLR_HDR:
        raise CopcError(_EVLR_OUTSIDE)
    at = start
    for _ in range(n_evlr):
        if EVLR_HDR > size - at:
            raise CopcError(_EVLR_OUTSIDE)
        f.seek(at)
        _, user_id, _, length, _ = EVLR_HEADER_LAYOUT.unpack(f.read(EVLR_HDR))
        at += EVLR_HDR
        if length > size - at:
            raise CopcError(_EVLR_OUTSIDE)
        if not _is_text(user_id):
            raise _damaged("EVLR の名前が読めません")
        at += length


def _is_text(user_id: bytes) -> bool:
    """Whether a record's user id, up to its first zero byte, is UTF-8 (LAS readers decode it)."""
    try:
        user_id.split(b"\0")[0].decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True

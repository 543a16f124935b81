"""The LAZ record of a LAS file: which record a reader takes, and the chunks it describes, laid
out as the decoders lay them out.

Every reader takes the first record whose user id, up to its first zero byte, is "laszip
encoded" and whose record id is 22204: laspy finds it so and hands it to lazrs, and the
program's copy of a COPC input finds it so (commands/copc_file.cpp). A later copy, or a record
under another user id or record id, describes nothing.

lazrs lays a chunk out by the record's items alone; of the compressor field it only refuses
values it does not know (above 3). The first item's version picks the coder: 1 or 2
point-wise, 3 or 4 layered. Every item must then be one that coder reads, in a version it
reads (point-wise: Point10, GpsTime, RGB12, WavePacket13 and extra bytes, version 1 or 2;
layered: Point14, RGB14, RGBNIR14, WavePacket14 and extra bytes, version 3 alone). It takes
an item's record bytes from its type, not from the record's size field, and panics on a
record without items: a size field that disagrees with the type and an empty item list are
refused here with the rest.

laz-perf, the page's decoder, reads no record: it lays out the layered chunks of formats 6, 7
and 8 by the header's format and record length (Point14, then RGB14 for 7 or RGB14 and NIR14
for 8, then one layer per extra byte). A COPC file's record must describe exactly those items,
so that the page and the tools read its chunks alike: every reader of a COPC file holds its
record to that (copc_record, copc_chunk_shape) and refuses it in the check's words, whichever
decoder it then reads the points with.
"""
from __future__ import annotations

import struct
from collections.abc import Iterable
from typing import Any, TypeVar

from ._constants import LASZIP_VLR_RECORD_ID, STD_LEN
from ._errors import CopcError
from ._laz_chunk import ChunkShape

LASZIP_USER_ID: bytes = b"laszip encoded"
# Payload: compressor (uint16 at 0), chunk size (uint32 at 12), item count (uint16 at 32), then
# per item its type, size and version (uint16 each).
_COMPRESSOR = struct.Struct("<H")
_CHUNK_SIZE_AT, _ITEMS_AT = 12, 32
_ITEM = struct.Struct("<3H")
LAYERED_CHUNKED: int = 3
VARIABLE_CHUNKS: int = 0xFFFFFFFF
POINTWISE_VERSIONS: tuple[int, ...] = (1, 2)
LAYERED_VERSION: int = 3
# A first item of version 4 picks the layered coder too, which then refuses it.
_LAYERED_FIRST = (LAYERED_VERSION, 4)
# Extra bytes: as many record bytes as the item's size, and layered, a layer for each.
BYTE, BYTE14 = 0, 14
POINT14, RGB14, RGBNIR14 = 10, 11, 12
# Record bytes of each other item type the point-wise coder reads: Point10, GpsTime, RGB12,
# WavePacket13.
POINTWISE_ITEMS: dict[int, int] = {6: 20, 7: 8, 8: 6, 9: 29}
# (record bytes, layers) of each other item type the layered coder reads: Point14, RGB14,
# RGBNIR14, WavePacket14.
LAYERED_ITEMS: dict[int, tuple[int, int]] = {POINT14: (30, 9), RGB14: (6, 1), RGBNIR14: (8, 2), 13: (29, 1)}
# The colour item laz-perf reads after Point14 for each COPC point format.
_PAGE_COLOUR: dict[int, tuple[int, ...]] = {6: (), 7: (RGB14,), 8: (RGBNIR14,)}

_UNREADABLE = "LAZ 圧縮の情報（laszip VLR）を読めません"
# What the check and every reader of a COPC file say of one without its LAZ record, or with one
# that does not describe the chunks the page reads.
NO_COPC_RECORD = "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"
COPC_RECORD_MISMATCH = "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"

Found = TypeVar("Found")


def laz_record(records: Iterable[tuple[bytes, int, Found]]) -> Found | None:
    """What comes with the LAZ record among (user id field, record id, payload or its place), in
    file order: the first whose user id up to its first zero byte is "laszip encoded" and whose
    record id is 22204. Every record is gone through, so that a caller checking each one as it
    comes has checked them all."""
    found: tuple[Found] | None = None
    for user_id, record_id, payload in records:
        if found is None and user_id.split(b"\0", 1)[0] == LASZIP_USER_ID and record_id == LASZIP_VLR_RECORD_ID:
            found = (payload,)
    return None if found is None else found[0]


def _items(record: bytes) -> tuple[int, tuple[tuple[int, int, int], ...]]:
    """(compressor, items as (type, size, version)) of a LAZ record's payload."""
    if len(record) < _ITEMS_AT + 2:
        raise CopcError(_UNREADABLE)
    n_items = struct.unpack_from("<H", record, _ITEMS_AT)[0]
    if len(record) < _ITEMS_AT + 2 + _ITEM.size * n_items:
        raise CopcError(_UNREADABLE)
    items = tuple(_ITEM.unpack_from(record, _ITEMS_AT + 2 + _ITEM.size * i) for i in range(n_items))
    return _COMPRESSOR.unpack_from(record)[0], items


def chunk_shape(record: bytes) -> ChunkShape:
    """The chunks a LAZ record's payload describes, laid out as lazrs lays them out; CopcError
    for a record lazrs would refuse, misread or panic on."""
    compressor, items = _items(record)
    if compressor > LAYERED_CHUNKED or not items:
        raise CopcError(_UNREADABLE)
    layered = items[0][2] in _LAYERED_FIRST
    if not layered and items[0][2] not in POINTWISE_VERSIONS:
        raise CopcError(_UNREADABLE)
    layers = sum(_layers_of(item, layered) for item in items)
    return ChunkShape(layered, items, sum(size for _, size, _ in items), layers)


def _layers_of(item: tuple[int, int, int], layered: bool) -> int:
    """The layers a chunk holds of an item (none point-wise), once the coder lazrs picked reads
    the item, in its version, as the record bytes its size says."""
    item_type, size, version = item
    if not layered:
        if version in POINTWISE_VERSIONS and (item_type == BYTE or POINTWISE_ITEMS.get(item_type) == size):
            return 0
    elif version == LAYERED_VERSION:
        if item_type == BYTE14:
            return size
        if item_type in LAYERED_ITEMS and LAYERED_ITEMS[item_type][0] == size:
            return LAYERED_ITEMS[item_type][1]
    raise CopcError(_UNREADABLE)


def _page_items(pdrf: int, point_len: int) -> tuple[tuple[int, int, int], ...]:
    """The items laz-perf decodes a COPC point format's chunks by, for records `point_len` bytes
    long (no items for a length short of the format)."""
    extra = point_len - STD_LEN[pdrf]
    if extra < 0:
        return ()
    items = [(POINT14, LAYERED_ITEMS[POINT14][0], LAYERED_VERSION)]
    items += [(colour, LAYERED_ITEMS[colour][0], LAYERED_VERSION) for colour in _PAGE_COLOUR[pdrf]]
    items += [(BYTE14, extra, LAYERED_VERSION)] if extra else []
    return tuple(items)


def copc_chunk_shape(record: bytes, pdrf: int, point_len: int) -> ChunkShape:
    """The chunks of a COPC file of format `pdrf` records `point_len` bytes long, once its LAZ
    record describes layered chunks of variable size of exactly the items laz-perf takes from
    that format and length; CopcError in the check's words (COPC_RECORD_MISMATCH) otherwise."""
    try:
        shape = chunk_shape(record)
    except CopcError:
        raise CopcError(COPC_RECORD_MISMATCH) from None
    if (_COMPRESSOR.unpack_from(record)[0] != LAYERED_CHUNKED
            or struct.unpack_from("<I", record, _CHUNK_SIZE_AT)[0] != VARIABLE_CHUNKS
            or pdrf not in _PAGE_COLOUR or shape.items != _page_items(pdrf, point_len)):
        raise CopcError(COPC_RECORD_MISMATCH)
    return shape


def head_laz_record(head: dict[str, Any], user_ids: Iterable[bytes]) -> bytes:
    """The LAZ record's payload among the records of a COPC file as heskin.read_head reads them
    (`head`, and `user_ids` the user id fields as stored); CopcError in the check's words
    without one."""
    record = laz_record((user_id, vlr["record_id"], vlr["data"]) for user_id, vlr in zip(user_ids, head["vlrs"]))
    if record is None:
        raise CopcError(NO_COPC_RECORD)
    return record


def copc_record(head: dict[str, Any], user_ids: Iterable[bytes]) -> bytes:
    """head_laz_record, once it describes the chunks of the header's point records as the page
    reads them (copc_chunk_shape): the rule every reader of a COPC file holds its record to,
    whichever decoder then reads the points."""
    record = head_laz_record(head, user_ids)
    copc_chunk_shape(record, head["pdrf"], head["point_len"])
    return record

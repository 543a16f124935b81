"""What a LAZ chunk states about itself, held against the chunk's real byte count before a
decoder sees it: every route that decodes LAZ or COPC points asks here first.

The decoders size their buffers by what a chunk states: lazrs and laz-perf read a layered
chunk's layer sizes and allocate each layer before they find that the chunk cannot hold it, so
one changed byte costs gigabytes. The byte count comes from where the chunk is listed (a COPC
node's entry in the hierarchy, a LAZ file's chunk table), the point count too.

Every chunk holds its first point raw. A layered chunk (compressor 3: point formats 6-10) then
holds its point count (uint32), one uint32 byte size per layer of every item, then the layers;
a point-wise chunk (compressors 1 and 2: formats 0-5) goes on with the coded points alone.
"""
from __future__ import annotations

import enum
import struct
from dataclasses import dataclass

from ._errors import CopcError

# LAZ VLR payload: compressor type (uint16 at 0) and the item list (uint16 count at 32,
# then type, size, version as uint16 each).
LAYERED_CHUNKED: int = 3
_ITEMS_AT: int = 32
_ITEM = struct.Struct("<3H")
_U32 = struct.Struct("<I")
# Layers per item type of a layered chunk: Point14 9, RGB14 1, RGBNIR14 2, Wavepacket14 1;
# Byte14 has one layer per byte.
ITEM_LAYERS: dict[int, int] = {10: 9, 11: 1, 12: 2, 13: 1}
BYTE14: int = 14
# The items of COPC's point formats 6-8 (Point14, RGB14, RGBNIR14, Byte14), in the one version
# of their layered coding.
COPC_ITEMS: frozenset[int] = frozenset({10, 11, 12, BYTE14})
LAYERED_VERSION: int = 3
# Points one compressed byte can hold at most. A run of identical points, the densest a LAZ
# coder writes, takes about 500 a byte in a layered chunk and 700 in a point-wise one; a
# count beyond this is a lie, refused before anything is sized by it.
MAX_POINTS_PER_BYTE: int = 4096


@dataclass(frozen=True)
class ChunkShape:
    """The chunks a LAZ VLR describes: its compressor, its items as (type, size, version), the bytes of
    the raw first point, and the layer sizes each chunk states (0 for point-wise chunks)."""

    compressor: int
    items: tuple[tuple[int, int, int], ...]
    raw_len: int
    layers: int

    @property
    def head_len(self) -> int:
        """Bytes every chunk of points starts with: its raw first point, and in a layered
        chunk its count and layer sizes."""
        return self.raw_len + (_U32.size * (1 + self.layers) if self.compressor == LAYERED_CHUNKED else 0)


def laz_items(laszip_record_data: bytes) -> tuple[int, tuple[tuple[int, int, int], ...]]:
    """(compressor, items as (type, size, version)) of a LAZ VLR payload."""
    data = laszip_record_data
    if len(data) < _ITEMS_AT + 2:
        raise CopcError(f"LAZ VLR が短すぎる: {len(data)} バイト")
    n_items = struct.unpack_from("<H", data, _ITEMS_AT)[0]
    if len(data) < _ITEMS_AT + 2 + _ITEM.size * n_items:
        raise CopcError(f"LAZ VLR の項目リストが切れている: 項目数={n_items}")
    items = tuple(_ITEM.unpack_from(data, _ITEMS_AT + 2 + _ITEM.size * i) for i in range(n_items))
    return struct.unpack_from("<H", data, 0)[0], items


def shape_of(compressor: int, items: tuple[tuple[int, int, int], ...]) -> ChunkShape:
    """The shape of the chunks of a compressor and its items."""
    layers = 0
    if compressor == LAYERED_CHUNKED:
        for item_type, size, _ in items:
            if item_type != BYTE14 and item_type not in ITEM_LAYERS:
                raise CopcError(f"LAZ VLR にレイヤー圧縮の項目でないものがある: type={item_type}")
            layers += size if item_type == BYTE14 else ITEM_LAYERS[item_type]
    return ChunkShape(compressor, items, sum(size for _, size, _ in items), layers)


def chunk_shape(laszip_record_data: bytes) -> ChunkShape:
    """The shape of the chunks a LAZ VLR payload describes."""
    return shape_of(*laz_items(laszip_record_data))


def copc_chunk_shape(laszip_record_data: bytes) -> ChunkShape:
    """The shape of a COPC file's chunks, once its LAZ VLR describes layered chunks of COPC's
    items in their layered version."""
    compressor, items = laz_items(laszip_record_data)
    if compressor != LAYERED_CHUNKED:
        raise CopcError("LAZ VLR がレイヤー圧縮でない（COPC の PDRF 6-8 はレイヤー圧縮が必須）")
    for item_type, _, version in items:
        if item_type not in COPC_ITEMS:
            raise CopcError(f"LAZ VLR に PDRF 6-8 の項目でないものがある: type={item_type}")
        if version != LAYERED_VERSION:
            raise CopcError(f"LAZ VLR の項目の版が {LAYERED_VERSION} でない: type={item_type} version={version}")
    return shape_of(compressor, items)


class ChunkFault(enum.Enum):
    SHORT = "the chunk cannot hold its first point (and, layered, its count and layer sizes)"
    COUNT = "the chunk states another point count than where it is listed"
    LAYERS = "the chunk's layers run past its end"
    DENSE = "more points than the chunk's bytes can hold"


def chunk_fault(head: bytes | memoryview, size: int, count: int, shape: ChunkShape) -> tuple[ChunkFault, int] | None:
    """What is wrong with a chunk of `size` bytes listed with `count` points, judged from its
    first bytes `head` (at least shape.head_len of them, or all of a shorter chunk), with the
    chunk's own figure for it (its point count for COUNT, its layers' bytes for LAYERS, else 0);
    None for a chunk a decoder can be given. A chunk without points is never read."""
    if count == 0:
        return None
    if size < shape.head_len or len(head) < shape.head_len:
        return ChunkFault.SHORT, 0
    if shape.compressor == LAYERED_CHUNKED:
        stated = _U32.unpack_from(head, shape.raw_len)[0]
        if stated != count:
            return ChunkFault.COUNT, stated
        layers = sum(struct.unpack_from(f"<{shape.layers}I", head, shape.raw_len + _U32.size))
        if shape.head_len + layers > size:
            return ChunkFault.LAYERS, layers
    if count > size * MAX_POINTS_PER_BYTE:
        return ChunkFault.DENSE, 0
    return None

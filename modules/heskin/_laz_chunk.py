"""What a layered LAZ chunk looks like from outside, read to check a chunk before lazrs decodes it.

A layered chunk (LAZ items of formats 6-8) holds its first point raw, then its point count
(uint32), then one uint32 byte size per layer of every item, then the layers.
"""
from __future__ import annotations

import struct

from ._errors import CopcError

# LAZ VLR payload: compressor type (uint16 at 0) and the item list (uint16 count at 32,
# then type, size, version as uint16 each).
LAYERED_CHUNKED: int = 3
_ITEMS_AT: int = 32
_ITEM = struct.Struct("<3H")
# Layers per item type: Point14 9, RGB14 1, RGBNIR14 2; Byte14 has one layer per byte.
_LAYERS: dict[int, int] = {10: 9, 11: 1, 12: 2}
BYTE14: int = 14
# The one version of these items' layered coding.
LAYERED_VERSION: int = 3
_U32 = struct.Struct("<I")


def chunk_shape(laszip_record_data: bytes) -> tuple[int, int]:
    """(bytes of one raw point, number of layers) of the chunks this LAZ VLR describes."""
    data = laszip_record_data
    if len(data) < _ITEMS_AT + 2:
        raise CopcError(f"LAZ VLR が短すぎる: {len(data)} バイト")
    if struct.unpack_from("<H", data, 0)[0] != LAYERED_CHUNKED:
        raise CopcError("LAZ VLR がレイヤー圧縮でない（COPC の PDRF 6-8 はレイヤー圧縮が必須）")
    n_items = struct.unpack_from("<H", data, _ITEMS_AT)[0]
    if len(data) < _ITEMS_AT + 2 + _ITEM.size * n_items:
        raise CopcError(f"LAZ VLR の項目リストが切れている: 項目数={n_items}")
    raw_len = n_layers = 0
    for i in range(n_items):
        item_type, size, version = _ITEM.unpack_from(data, _ITEMS_AT + 2 + _ITEM.size * i)
        if version != LAYERED_VERSION:
            raise CopcError(f"LAZ VLR の項目の版が {LAYERED_VERSION} でない: type={item_type} version={version}")
        if item_type == BYTE14:
            n_layers += size
        elif item_type in _LAYERS:
            n_layers += _LAYERS[item_type]
        else:
            raise CopcError(f"LAZ VLR に PDRF 6-8 の項目でないものがある: type={item_type}")
        raw_len += size
    return raw_len, n_layers


def point_count(chunk: bytes, raw_len: int) -> int:
    """The point count a chunk states about itself."""
    return _U32.unpack_from(chunk, raw_len)[0]


def layers_fit(chunk: bytes, raw_len: int, n_layers: int) -> bool:
    """Whether the layer sizes the chunk states fit inside it (lazrs allocates by them)."""
    head = raw_len + _U32.size * (1 + n_layers)
    if len(chunk) < head:
        return False
    sizes = struct.unpack_from(f"<{n_layers}I", chunk, raw_len + _U32.size)
    return head + sum(sizes) <= len(chunk)

"""Streaming a COPC file's points node by node, each node decoded from its own chunk."""
from __future__ import annotations

import os
import struct
from collections.abc import Iterator
from typing import Any, BinaryIO

import numpy as np

from . import _lazrs
from ._errors import CopcError

# A node's count is an int32 in the hierarchy.
MAX_NODE_POINTS: int = 2**31 - 1
# A layered chunk starts with its first point raw, then the chunk's point count (uint32).
_CHUNK_COUNT = struct.Struct("<I")


def node_reader(
    path: str | os.PathLike[str], layout: dict[str, Any]
) -> Iterator[tuple[dict[str, Any], np.ndarray]]:
    """Yield (node, records) for every node of layout["nodes"], in that order.

    records is a fresh writable C-contiguous uint8 array of shape (count, point_len).
    Each node is read from its own offset and size, so a hierarchy that disagrees
    with the chunks is refused rather than shifting points between nodes.
    """
    laszip = layout["laszip_record_data"]
    point_len: int = layout["point_len"]
    with open(path, "rb") as f:
        raw_len = _raw_point_len(laszip, point_len)
        point_start: int = layout["offset_to_point"]
        file_size = os.fstat(f.fileno()).st_size
        for node in layout["nodes"]:
            yield node, _read_node(f, node, point_start, file_size, laszip, raw_len, point_len)


def _raw_point_len(laszip: bytes, point_len: int) -> int:
    if _lazrs.compressor_type(laszip) != _lazrs.LAYERED_CHUNKED:
        raise CopcError("LAZ VLR がレイヤー圧縮でない（COPC の PDRF 6-8 はレイヤー圧縮が必須）")
    raw_len = _lazrs.raw_point_size(laszip)
    if raw_len != point_len:
        raise CopcError(f"LAZ VLR の点長が point_len と合わない: LAZ={raw_len} point_len={point_len}")
    return raw_len


def _read_node(
    f: BinaryIO,
    node: dict[str, Any],
    point_start: int,
    file_size: int,
    laszip: bytes,
    raw_len: int,
    point_len: int,
) -> np.ndarray:
    key, offset, size, count = node["key"], node["offset"], node["size"], node["count"]
    if not 0 <= count <= MAX_NODE_POINTS:
        raise CopcError(f"ノードの点数が不正: key={key} count={count}")
    if count == 0:
        return np.empty((0, point_len), dtype=np.uint8)
    # Checked before reading: the chunk must lie in the point data and hold a first point and a count.
    if offset < point_start or size < raw_len + _CHUNK_COUNT.size or offset + size > file_size:
        raise CopcError(f"ノードのチャンクがファイルの点データ外: key={key} offset={offset} size={size}")
    f.seek(offset)
    chunk = f.read(size)
    if len(chunk) != size:
        raise CopcError(f"ノードのチャンクが途中で切れている: key={key} offset={offset} size={size}")
    in_chunk = _CHUNK_COUNT.unpack_from(chunk, raw_len)[0]
    if in_chunk != count:
        raise CopcError(f"ノードの点数がチャンクと合わない: key={key} ヒエラルキー={count} チャンク={in_chunk}")
    records = np.empty((count, point_len), dtype=np.uint8)
    _lazrs.decode_chunk(chunk, laszip, records)
    return records


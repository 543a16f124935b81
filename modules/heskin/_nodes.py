"""Streaming a COPC file's points node by node, each node decoded from its own chunk."""
from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any, BinaryIO

import numpy as np

from . import _laz_chunk, _lazrs
from ._errors import CopcError

# A node's count is an int32 in the hierarchy.
MAX_NODE_POINTS: int = 2**31 - 1


def node_reader(
    path: str | os.PathLike[str], layout: dict[str, Any]
) -> Iterator[tuple[dict[str, Any], np.ndarray]]:
    """Yield (node, records) for every node of layout["nodes"], in that order.

    records is a fresh writable C-contiguous uint8 array of shape (count, point_len).
    Each node is decoded from its own offset and size, so a hierarchy that disagrees
    with the chunks is refused instead of shifting points between nodes.
    """
    _lazrs.lib()
    point_len: int = layout["point_len"]
    with open(path, "rb") as f:
        laszip: bytes = layout["laszip_record_data"]
        raw_len, n_layers = _laz_chunk.chunk_shape(laszip)
        if raw_len != point_len:
            raise CopcError(f"LAZ VLR の点長が point_len と合わない: LAZ={raw_len} point_len={point_len}")
        point_start: int = layout["offset_to_point"]
        file_size = os.fstat(f.fileno()).st_size
        for node in layout["nodes"]:
            key, offset, size, count = node["key"], node["offset"], node["size"], node["count"]
            if not 0 <= count <= MAX_NODE_POINTS:
                raise CopcError(f"ノードの点数が不正: key={key} count={count}")
            if count == 0:
                yield node, np.empty((0, point_len), dtype=np.uint8)
                continue
            chunk = _read_chunk(f, key, offset, size, point_start, file_size, raw_len)
            in_chunk = _laz_chunk.point_count(chunk, raw_len)
            if in_chunk != count:
                raise CopcError(f"ノードの点数がチャンクと合わない: key={key} ヒエラルキー={count} チャンク={in_chunk}")
            if not _laz_chunk.layers_fit(chunk, raw_len, n_layers):
                raise CopcError(f"ノードのチャンクが壊れている（レイヤー長がチャンクを超える）: key={key} offset={offset}")
            records = np.empty((count, point_len), dtype=np.uint8)
            _lazrs.decode_chunk(chunk, laszip, records)
            yield node, records


def _read_chunk(
    f: BinaryIO, key: tuple, offset: int, size: int, point_start: int, file_size: int, raw_len: int
) -> bytes:
    """Exactly the node's chunk bytes; it must lie in the point data and hold a first point and a count."""
    if offset < point_start or size < raw_len + 4 or offset + size > file_size:
        raise CopcError(f"ノードのチャンクがファイルの点データ外: key={key} offset={offset} size={size}")
    f.seek(offset)
    chunk = f.read(size)
    if len(chunk) != size:
        raise CopcError(f"ノードのチャンクが途中で切れている: key={key} offset={offset} size={size}")
    return chunk

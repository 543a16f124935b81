"""A COPC file's nodes in batches, each batch's chunks decoded at once on lazrs's threads.

The same nodes, records and checks as node_reader, in the same order; a batch gathers whole
nodes until it holds about batch_points points (always at least one node), so the memory of
a batch follows that budget or the largest node, never the file.
"""
from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import numpy as np

from . import _laz_chunk, _lazrs
from ._errors import CopcError
from ._nodes import MAX_NODE_POINTS, _read_chunk


def node_batches(
    path: str | os.PathLike[str], layout: dict[str, Any], batch_points: int
) -> Iterator[tuple[list[dict[str, Any]], np.ndarray]]:
    """Yield (nodes, records): consecutive nodes of layout["nodes"] and one fresh writable
    uint8 array (sum of their counts, point_len) of their records, node after node."""
    _lazrs.lib()
    point_len: int = layout["point_len"]
    laszip: bytes = layout["laszip_record_data"]
    raw_len, n_layers = _laz_chunk.chunk_shape(laszip)
    if raw_len != point_len:
        raise CopcError(f"LAZ VLR の点長が point_len と合わない: LAZ={raw_len} point_len={point_len}")
    point_start: int = layout["offset_to_point"]
    with open(path, "rb") as f:
        file_size = os.fstat(f.fileno()).st_size
        batch: list[dict[str, Any]] = []
        points = 0
        for node in layout["nodes"]:
            count = node["count"]
            if not 0 <= count <= MAX_NODE_POINTS:
                raise CopcError(f"ノードの点数が不正: key={node['key']} count={count}")
            if batch and points + count > batch_points:
                yield batch, _decode(f, batch, points, laszip, point_len, point_start, file_size, n_layers)
                batch, points = [], 0
            batch.append(node)
            points += count
        if batch:
            yield batch, _decode(f, batch, points, laszip, point_len, point_start, file_size, n_layers)


def _decode(f: Any, nodes: list[dict[str, Any]], points: int, laszip: bytes, point_len: int,
            point_start: int, file_size: int, n_layers: int) -> np.ndarray:
    """Read and check every chunk of the batch, then decode them all in one lazrs call."""
    chunks: list[bytes] = []
    table: list[tuple[int, int]] = []
    for node in nodes:
        key, offset, size, count = node["key"], node["offset"], node["size"], node["count"]
        if count == 0:
            continue
        chunk = _read_chunk(f, key, offset, size, point_start, file_size, point_len)
        in_chunk = _laz_chunk.point_count(chunk, point_len)
        if in_chunk != count:
            raise CopcError(f"ノードの点数がチャンクと合わない: key={key} ヒエラルキー={count} チャンク={in_chunk}")
        if not _laz_chunk.layers_fit(chunk, point_len, n_layers):
            raise CopcError(f"ノードのチャンクが壊れている（レイヤー長がチャンクを超える）: key={key} offset={offset}")
        chunks.append(chunk)
        table.append((count, size))
    records = np.empty((points, point_len), dtype=np.uint8)
    if table:
        _lazrs.lib().decompress_points_with_chunk_table(b"".join(chunks), laszip, records, table)
    return records

"""Streaming a COPC file's points node by node, each node decoded from its own chunk."""
from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any, BinaryIO

import numpy as np
from failure_texts import copc_faults

from . import _laz_chunk, _laz_record, _lazrs
from ._errors import CopcError

# A node's count is an int32 in the hierarchy.
MAX_NODE_POINTS: int = 2**31 - 1
# Records decoded ahead of the node being yielded: enough nodes to keep every core
# busy, few enough to keep the reader small.
AHEAD_BYTES: int = 128 << 20

Node = dict[str, Any]


def node_reader(
    path: str | os.PathLike[str], layout: dict[str, Any]
) -> Iterator[tuple[dict[str, Any], np.ndarray]]:
    """Yield (node, records) for every node of layout["nodes"], in that order.

    records is a fresh writable C-contiguous uint8 array of shape (count, point_len).
    Each node is decoded from its own offset and size, so a hierarchy that disagrees
    with the chunks is refused instead of shifting points between nodes. The nodes
    ahead are read and checked in order and decoded together on all cores, up to
    AHEAD_BYTES of records at a time; a refused node ends the run after every node
    before it has been yielded.
    """
    laszip, shape = _laz_shape(layout)
    point_len = shape.raw_len
    with open(path, "rb") as f:
        point_start: int = layout["offset_to_point"]
        file_size = os.fstat(f.fileno()).st_size
        batch: list[tuple[Node, bytes | None]] = []
        ahead = 0
        for node in layout["nodes"]:
            try:
                chunk = _checked_chunk(f, node, point_start, file_size, shape)
            except CopcError:
                yield from _decoded(batch, laszip, point_len)
                raise
            batch.append((node, chunk))
            ahead += node["count"] * point_len
            if ahead >= AHEAD_BYTES:
                yield from _decoded(batch, laszip, point_len)
                batch, ahead = [], 0
        yield from _decoded(batch, laszip, point_len)


def _laz_shape(layout: dict[str, Any]) -> tuple[bytes, _laz_chunk.ChunkShape]:
    """(LAZ record data, the shape of its chunks), once lazrs loads and the LAZ record describes
    the chunks of the layout's point format and length as the page reads them too."""
    _lazrs.lib()
    laszip: bytes = layout["laszip_record_data"]
    return laszip, _laz_record.copc_chunk_shape(laszip, layout["pdrf"], layout["point_len"])


def _checked_chunk(
    f: BinaryIO, node: Node, point_start: int, file_size: int, shape: _laz_chunk.ChunkShape
) -> bytes | None:
    """The node's chunk once every check holds (None for a node without points)."""
    offset, size, count = node["offset"], node["size"], node["count"]
    if not 0 <= count <= MAX_NODE_POINTS:
        raise CopcError(copc_faults.NODE_COUNT_INVALID)
    if count == 0:
        return None
    chunk = _read_chunk(f, offset, size, point_start, file_size, shape.raw_len)
    fault = _laz_chunk.chunk_fault(chunk, size, count, shape)
    if fault is None:
        return chunk
    raise CopcError(_CHUNK_FAULTS[fault[0]])


_CHUNK_FAULTS: dict[_laz_chunk.ChunkFault, str] = {
    _laz_chunk.ChunkFault.SHORT: copc_faults.CHUNK_DAMAGED,
    _laz_chunk.ChunkFault.COUNT: copc_faults.CHUNK_COUNT_MISMATCH,
    _laz_chunk.ChunkFault.LAYERS: copc_faults.CHUNK_DAMAGED,
    _laz_chunk.ChunkFault.DENSE: copc_faults.NODE_DENSE,
}


def _decoded(
    batch: list[tuple[Node, bytes | None]], laszip: bytes, point_len: int
) -> Iterator[tuple[Node, np.ndarray]]:
    """The batch's nodes with their records, decoded in one parallel call. Should
    lazrs refuse a chunk, the nodes are decoded one by one instead, so that every
    node before the bad one is still yielded."""
    live = [(node["count"], chunk) for node, chunk in batch if chunk is not None]
    try:
        records = _decode_together(live, laszip, point_len)
    except Exception:
        for node, chunk in batch:
            one = np.empty((node["count"] if chunk else 0, point_len), dtype=np.uint8)
            if chunk:
                _lazrs.decode_chunks(chunk, laszip, one, [(len(one), len(chunk))])
            yield node, one
        return
    at = 0
    for node, chunk in batch:
        n = node["count"] if chunk else 0
        # A node alone is its batch's array; others get their own copy, so that a
        # node kept by the caller never holds its neighbours' records.
        yield node, records if len(live) == 1 and n else records[at : at + n].copy()
        at += n


def _decode_together(live: list[tuple[int, bytes]], laszip: bytes, point_len: int) -> np.ndarray:
    """The records of (count, chunk) pairs, decoded in one parallel lazrs call."""
    records = np.empty((sum(count for count, _ in live), point_len), dtype=np.uint8)
    if live:
        _lazrs.decode_chunks(b"".join(chunk for _, chunk in live), laszip, records,
                             [(count, len(chunk)) for count, chunk in live])
    return records


def _read_chunk(f: BinaryIO, offset: int, size: int, point_start: int, file_size: int, raw_len: int) -> bytes:
    """Exactly the node's chunk bytes; it must lie in the point data and hold a first point and a count."""
    if offset < point_start or size < raw_len + 4 or offset + size > file_size:
        raise CopcError(copc_faults.NODE_DATA_OUTSIDE)
    f.seek(offset)
    chunk = f.read(size)
    if len(chunk) != size:
        raise CopcError(copc_faults.CHUNK_CUT)
    return chunk

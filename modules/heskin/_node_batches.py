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

from ._nodes import _checked_chunk, _decode_together, _laz_shape


def node_batches(
    path: str | os.PathLike[str], layout: dict[str, Any], batch_points: int
) -> Iterator[tuple[list[dict[str, Any]], np.ndarray]]:
    """Yield (nodes, records): consecutive nodes of layout["nodes"] and one fresh writable
    uint8 array (sum of their counts, point_len) of their records, node after node."""
    laszip, shape = _laz_shape(layout)
    point_len = shape.raw_len
    point_start: int = layout["offset_to_point"]
    with open(path, "rb") as f:
        file_size = os.fstat(f.fileno()).st_size
        batch: list[dict[str, Any]] = []
        live: list[tuple[int, bytes]] = []
        points = 0
        for node in layout["nodes"]:
            chunk = _checked_chunk(f, node, point_start, file_size, shape)
            if batch and points + node["count"] > batch_points:
                yield batch, _decode_together(live, laszip, point_len)
                batch, live, points = [], [], 0
            batch.append(node)
            if chunk is not None:
                live.append((node["count"], chunk))
            points += node["count"]
        if batch:
            yield batch, _decode_together(live, laszip, point_len)

"""COPC export: the input COPC file rewritten node by node under the same keys, header, VLRs
and point order; only the class bytes change and dropped points leave their nodes.

Nodes go in batches: a batch's chunks are decoded together and compressed together on all
cores (heskin.node_batches, CopcWriter.add_nodes), edited in between as one run of points;
chunks are written in file order, so the output does not depend on the batch size.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import tavrel

from ._classes import dropped
from ._edits import EditRun
from ._errors import OverlayOfOtherPoints
from ._files import claim_tmp, drop


def _column(records: np.ndarray, at: int, dtype: str) -> np.ndarray:
    """One little-endian field of every record as a new contiguous array."""
    return np.ndarray((len(records),), dtype=dtype, buffer=records, offset=at, strides=(records.shape[1],)).copy()


def _check_overlay(layout: dict[str, Any], overlay_array: np.ndarray | None) -> int:
    """Points the nodes hold. The overlay must match both the header's count and that sum: a
    file whose two counts differ would shift every class after the gap."""
    n_points = layout["n_points"]
    in_nodes = sum(node["count"] for node in layout["nodes"])
    if overlay_array is not None and (len(overlay_array) != n_points or len(overlay_array) != in_nodes):
        raise OverlayOfOtherPoints()
    return in_nodes


def export_copc_transcode(
    in_path: str, out_path: str, origin: Sequence[Any], groups: Sequence[dict] | None,
    overlay_array: np.ndarray | None, keep_deleted: bool, seg_path: str | None = None,
) -> tuple[int, int, int, dict[int, int]]:
    """(total, kept, n_del, classes), the output whole in its temporary (`staged`); none is
    left when no point is."""
    import heskin

    layout = heskin.read_layout(in_path)
    in_nodes = _check_overlay(layout, overlay_array)
    edits = EditRun(groups, origin, seg_path, layout["n_points"], layout["scales"], layout["offsets"])
    edits.check_points(in_nodes)
    total = n_del = 0
    tmp = claim_tmp(out_path)
    writer = None
    try:
        writer = heskin.CopcWriter(tmp, layout)
        for nodes, records in heskin.node_batches(in_path, layout, tavrel.chunk_size()):
            n = len(records)
            if overlay_array is not None:
                classes = np.array(overlay_array[total : total + n], dtype=np.uint8)
            else:
                classes = records[:, heskin.OFF_CLASSIFICATION].copy()
            if edits.groups:
                edits.apply(classes, total, _column(records, heskin.OFF_X, "<i4"), _column(records, heskin.OFF_Y, "<i4"),
                            _column(records, heskin.OFF_Z, "<i4"), _column(records, heskin.OFF_INTENSITY, "<u2"))
            records[:, heskin.OFF_CLASSIFICATION] = classes
            keep = None if keep_deleted else ~dropped(classes)
            parts: list[np.ndarray] = []
            at = 0
            for node in nodes:
                part = records[at : at + node["count"]]
                if keep is not None:
                    mask = keep[at : at + node["count"]]
                    part = part if mask.all() else part[mask]
                parts.append(part)
                at += node["count"]
            if keep is not None:
                n_del += n - int(np.count_nonzero(keep))
            writer.add_nodes([node["key"] for node in nodes], parts)
            total += n
        empty = np.empty((0, layout["point_len"]), dtype=np.uint8)
        for node in layout["empty_nodes"]:
            writer.add_node(node["key"], empty)
        if total - n_del == 0:
            writer.discard()
            return total, 0, n_del, {}
        stats = writer.finish()
    except BaseException:
        if writer is not None:
            writer.discard()
        drop(tmp)
        raise
    return total, stats["points"], n_del, stats["classes"]

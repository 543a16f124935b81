"""A LAS, LAZ or COPC file read chunk by chunk (by laspy, or decoded a chunk ahead in a worker
process), each chunk's classes edited: what the LAS/LAZ and E57 exports stream."""
from __future__ import annotations

from collections.abc import Iterable, Iterator
from contextlib import closing
from typing import Any

import heskin
import numpy as np

from ._classes import Tally, dropped
from ._edits import EditRun
from ._errors import OverlayOfOtherPoints
from ._files import drop


def check_overlay(overlay_array: np.ndarray | None, points: int) -> None:
    if overlay_array is not None and len(overlay_array) != points:
        raise OverlayOfOtherPoints()


def decoded_chunks(path: str, header: Any, chunk: int, layers: int) -> Iterator[Any]:
    """The points of the LAS or LAZ file at path (its laspy header), `chunk` at a time, decoded
    in a process of their own one chunk ahead, so that decoding overlaps the caller's work on
    the chunk before (lazrs would hold the interpreter while it decodes); of a LAZ file only
    `layers` (lazrs's bits). Each chunk stays valid until the next is asked for."""
    import laspy

    fmt = header.point_format
    with closing(heskin.chunks_of(path, header, chunk, layers)) as chunks:
        for rows in chunks:
            yield laspy.ScaleAwarePointRecord(rows.view(fmt.dtype()).reshape(-1), fmt, header.scales, header.offsets)


def edited_chunks(chunks: Iterable[Any], edits: EditRun, overlay_array: np.ndarray | None,
                  keep_deleted: bool) -> Iterator[tuple[Any, np.ndarray, np.ndarray | None]]:
    """(points, classes, keep) per chunk of points in file order: every point's class after the
    overlay and the log, and the points to write (None: all of them)."""
    total = 0
    for points in chunks:
        n = len(points)
        if overlay_array is not None:
            classes = np.array(overlay_array[total : total + n], dtype=np.uint8)
        else:
            classes = np.array(points.classification, dtype=np.uint8)
        if edits.groups:
            edits.apply(classes, total, *(np.ascontiguousarray(getattr(points, a), dtype=np.int32) for a in "XYZ"),
                        np.ascontiguousarray(points.intensity, dtype=np.uint16))
        yield points, classes, None if keep_deleted else ~dropped(classes)
        total += n


def settle(tmp: str, tally: Tally, overlay_array: np.ndarray | None, edits: EditRun) -> None:
    """After the last chunk: the overlay and segment labels must have covered exactly the points
    read (a header may lie); then the output waits whole in its temporary for the tool to put it
    into place with its class counts, or, with no point written, the temporary goes and an
    earlier output stays."""
    check_overlay(overlay_array, tally.total)
    edits.check_points(tally.total)
    if not tally.written:
        drop(tmp)

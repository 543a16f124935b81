"""E57 export: the input read chunk by chunk with laspy, classes edited, deleted and duplicate
points dropped, the rest written in input order as one E57 scan, block by block.

E57 has no class field: the classes decide only which points are written and what the
sidecar counts. Colours go in with 8-bit limits when every colour of the file is an 8-bit one
widened by one same factor (257 or 256). The scan is written on that assumption in the one
pass that reads the file, the factor narrowed chunk by chunk (until a colour other than 0
comes, 0 divides alike by either); a colour that breaks it ends the pass, and the scan is
written again with 16-bit limits. The first points are looked at first, so that a file of
16-bit colours, where that shows at once, is read only once too. Only the layers an export
reads are decoded.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import failure_texts
import numpy as np
import tavrel

from ._chunks import check_overlay, edited_chunks, settle
from ._classes import Tally
from ._edits import EditRun
from ._files import claim_tmp, drop
from ._las_records import kept_records

# Points handed to libe57 at a time: its buffers (seven 8-byte columns) stay near 56 MB.
E57_BLOCK: int = 1 << 20
# Points whose colours are looked at before the scan is begun.
COLOUR_PROBE: int = 1 << 16


def _layers(laspy: Any) -> Any:
    """What an E57 export reads of a LAZ input: coordinates, class, intensity, colours."""
    s = laspy.DecompressionSelection
    return s.XY_RETURNS_CHANNEL | s.Z | s.CLASSIFICATION | s.INTENSITY | s.RGB


def _first_colours_widened(laspy: Any, in_path: str) -> bool:
    """Whether the first points' colours are all 8-bit ones widened by one factor."""
    from pointstages.writers.e57 import widenings

    s = laspy.DecompressionSelection
    with laspy.open(in_path, decompression_selection=s.XY_RETURNS_CHANNEL | s.RGB) as reader:
        first = reader.read_points(COLOUR_PROBE)
    return bool(widenings(first.red, first.green, first.blue))


def _write_points(scan: Any, points: Any, keep: np.ndarray | None, rgb: bool, widening: int) -> None:
    """The kept points of a chunk into the scan, colours divided by `widening` (when not 0).
    Its columns live only for the call: none is held while the next chunk is read."""
    out = kept_records(points.array, keep)
    # Real coordinates as laspy forms them: raw * scale + offset.
    xyz = tuple(out[a] * points.scales[i] + points.offsets[i] for i, a in enumerate("XYZ"))
    colours = None
    if rgb:
        colours = tuple(out[c] // widening if widening else out[c] for c in ("red", "green", "blue"))
    scan.write(xyz, out["intensity"], colours)


def _write_scan(in_path: str, tmp: str, edits: EditRun, overlay_array: np.ndarray | None, keep_deleted: bool,
                chunk: int, rgb: bool, eight_bit: bool) -> Tally | None:
    """The scan of every kept point written to `tmp`, with colours when `rgb`; with
    `eight_bit`, colours as 8-bit ones widened, or None as soon as one is not."""
    import laspy
    from pointstages.writers.e57 import WIDENINGS, ScanWriter, widenings

    tally = Tally()
    with laspy.open(in_path, decompression_selection=_layers(laspy)) as reader, failure_texts.writing(tmp):
        factors = WIDENINGS if rgb and eight_bit else ()
        # Colours arrive divided already: by 1 with 8-bit limits, or as they are with 16-bit ones.
        scan = ScanWriter(tmp, True, rgb, 1 if factors else 0, min(chunk, E57_BLOCK))
        try:
            for points, classes, keep in edited_chunks(reader, chunk, edits, overlay_array, keep_deleted):
                if factors:
                    # Every colour of the file counts, those of dropped points too.
                    records = points.array
                    factors = widenings(records["red"], records["green"], records["blue"], among=factors)
                    if not factors:
                        scan.abandon()
                        return None
                if len(tally.add(classes, keep)) == 0:
                    continue
                _write_points(scan, points, keep, rgb, factors[0] if factors else 0)
            scan.close()
        except BaseException:
            scan.abandon()
            raise
    return tally


def export_e57_streaming(
    in_path: str, out_path: str, origin: Sequence[Any], groups: Sequence[dict] | None,
    overlay_array: np.ndarray | None, keep_deleted: bool, seg_path: str | None = None,
) -> tuple[int, int, int, dict[int, int]]:
    """(total, kept, n_del, classes); nothing is put at out_path when no point is left."""
    import laspy

    chunk = tavrel.chunk_size()
    tmp: str | None = None
    try:
        with laspy.open(in_path) as reader:
            head = reader.header
        rgb = "red" in head.point_format.dimension_names
        check_overlay(overlay_array, head.point_count)
        edits = EditRun(groups, origin, seg_path, head.point_count, head.scales, head.offsets)
        # Beside the output, where the program looks for it when the export is cancelled.
        tmp = claim_tmp(out_path)
        tally = None
        if rgb and _first_colours_widened(laspy, in_path):
            tally = _write_scan(in_path, tmp, edits, overlay_array, keep_deleted, chunk, rgb, eight_bit=True)
        if tally is None:
            tally = _write_scan(in_path, tmp, edits, overlay_array, keep_deleted, chunk, rgb, eight_bit=False)
        settle(tmp, out_path, tally, overlay_array, edits)
    except BaseException:
        if tmp is not None:
            drop(tmp)
        raise
    return tally.result()

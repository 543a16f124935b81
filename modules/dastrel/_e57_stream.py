"""E57 export: the input read chunk by chunk, classes edited, deleted and duplicate points
dropped, the rest written in input order as one E57 scan, block by block; a worker process
decodes the chunk after the one edited and another writes the block before it.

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
from contextlib import closing
from typing import Any

import failure_texts
import heskin
import numpy as np
import tavrel

from ._chunks import check_overlay, decoded_chunks, edited_chunks, settle
from ._classes import Tally
from ._edits import EditRun
from ._files import claim_tmp, drop
from ._las_records import kept_records
from ._scan_process import ScanProcess, point_bytes

# Points decoded and handed to libe57 at a time: each block buffer (three 8-byte columns and
# four 2-byte ones) stays near 32 MB, and the first chunk, whose decoding nothing overlaps,
# is short.
E57_BLOCK: int = 1 << 20
# Points whose colours are looked at before the scan is begun.
COLOUR_PROBE: int = 1 << 16


def _layers() -> int:
    """What an E57 export reads of a LAZ input: coordinates, class, intensity, colours."""
    import lazrs

    return (lazrs.SELECTIVE_DECOMPRESS_XY_RETURNS_CHANNEL | lazrs.SELECTIVE_DECOMPRESS_Z
            | lazrs.SELECTIVE_DECOMPRESS_CLASSIFICATION | lazrs.SELECTIVE_DECOMPRESS_INTENSITY
            | lazrs.SELECTIVE_DECOMPRESS_RGB)


def _first_colours_widened(laspy: Any, in_path: str) -> bool:
    """Whether the first points' colours are all 8-bit ones widened by one factor."""
    from pointstages.writers.e57 import widenings

    s = laspy.DecompressionSelection
    with laspy.open(in_path, decompression_selection=s.XY_RETURNS_CHANNEL | s.RGB) as reader:
        first = reader.read_points(COLOUR_PROBE)
    return bool(widenings(first.red, first.green, first.blue))


def _write_points(scan: ScanProcess, points: Any, keep: np.ndarray | None, rgb: bool, widening: int) -> None:
    """The kept points of a chunk into a block of the scan, colours divided by `widening` (when
    not 0); nothing of the chunk is held once the block is handed over."""
    from pointstages.writers.e57 import CARTESIAN, COLORS

    out = kept_records(points.array, keep)
    n = len(out)
    slot, block = scan.block()
    lo, hi = np.empty(3), np.empty(3)
    for a, (raw, name) in enumerate(zip("XYZ", CARTESIAN)):
        # Real coordinates as laspy forms them: raw * scale + offset.
        xyz = block[name][:n]
        np.multiply(out[raw], points.scales[a], out=xyz)
        xyz += points.offsets[a]
        lo[a], hi[a] = xyz.min(), xyz.max()
    block["intensity"][:n] = out["intensity"]
    for field, name in zip(("red", "green", "blue"), COLORS) if rgb else ():
        colour = block[name][:n]
        colour[:] = out[field]
        if widening:
            colour //= widening
    scan.write(slot, n, lo, hi)


def _write_scan(in_path: str, header: Any, tmp: str, edits: EditRun, overlay_array: np.ndarray | None,
                keep_deleted: bool, chunk: int, rgb: bool, eight_bit: bool) -> Tally | None:
    """The scan of every kept point written to `tmp`, with colours when `rgb`; with
    `eight_bit`, colours as 8-bit ones widened, or None as soon as one is not."""
    from pointstages.writers.e57 import WIDENINGS, widenings

    tally = Tally()
    # While a chunk is edited, the next is decoded and the one before written, each process
    # on its own.
    with closing(edited_chunks(decoded_chunks(in_path, header, chunk, _layers()), edits, overlay_array, keep_deleted)) as chunks, \
            failure_texts.writing(tmp):
        factors = WIDENINGS if rgb and eight_bit else ()
        # Colours arrive divided already: by 1 with 8-bit limits, or as they are with 16-bit ones.
        scan = ScanProcess(tmp, True, rgb, 1 if factors else 0, chunk)
        try:
            for points, classes, keep in chunks:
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
    """(total, kept, n_del, classes), the output whole in its temporary (`staged`); none is
    left when no point is."""
    import laspy

    tmp: str | None = None
    try:
        with laspy.open(in_path) as reader:
            head = reader.header
        rgb = "red" in head.point_format.dimension_names
        # A block holds a chunk: no more points than the file has, nor than the memory files of
        # either (the decoded records, the block) take under the file-size limit.
        chunk = heskin.points_fitting(min(tavrel.chunk_size(), E57_BLOCK, head.point_count),
                                      max(head.point_format.size, point_bytes(True, rgb)))
        check_overlay(overlay_array, head.point_count)
        edits = EditRun(groups, origin, seg_path, head.point_count, head.scales, head.offsets)
        # Beside the output, where the program looks for it when the export is cancelled.
        tmp = claim_tmp(out_path)
        tally = None
        if rgb and _first_colours_widened(laspy, in_path):
            tally = _write_scan(in_path, head, tmp, edits, overlay_array, keep_deleted, chunk, rgb, eight_bit=True)
        if tally is None:
            tally = _write_scan(in_path, head, tmp, edits, overlay_array, keep_deleted, chunk, rgb, eight_bit=False)
        settle(tmp, tally, overlay_array, edits)
    except BaseException:
        if tmp is not None:
            drop(tmp)
        raise
    return tally.result()

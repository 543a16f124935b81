"""E57 export: the input read chunk by chunk with laspy, classes edited, deleted and duplicate
points dropped, the rest written in input order as one E57 scan, block by block.

E57 has no class field: the classes decide only which points are written and what the
sidecar counts. Colours go in with 8-bit limits when every colour of the file is an 8-bit one
widened by one same factor (257 or 256), which a first pass over the colour layers alone finds.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import failure_texts
import numpy as np
import tavrel

from ._chunks import check_overlay, edited_chunks, kept_points, settle
from ._classes import Tally
from ._edits import EditRun
from ._files import claim_tmp, drop

# Points handed to libe57 at a time: its buffers (seven 8-byte columns) stay near 56 MB.
E57_BLOCK: int = 1 << 20


def _colour_widening(laspy: Any, in_path: str, chunk: int) -> int:
    """The factor by which every colour of the file is an 8-bit one widened, 0 when there is none."""
    from pointstages.writers.e57 import WIDENINGS, widenings

    factors = WIDENINGS
    colours = laspy.DecompressionSelection.XY_RETURNS_CHANNEL | laspy.DecompressionSelection.RGB
    with laspy.open(in_path, decompression_selection=colours) as reader:
        for p in reader.chunk_iterator(chunk):
            factors = widenings(p.red, p.green, p.blue, among=factors)
            if not factors:
                return 0
    return factors[0]


def export_e57_streaming(
    in_path: str, out_path: str, origin: Sequence[Any], groups: Sequence[dict] | None,
    overlay_array: np.ndarray | None, keep_deleted: bool, seg_path: str | None = None,
) -> tuple[int, int, int, dict[int, int]]:
    """(total, kept, n_del, classes); nothing is put at out_path when no point is left."""
    import laspy
    from pointstages.writers.e57 import ScanWriter

    chunk = tavrel.chunk_size()
    tally = Tally()
    tmp: str | None = None
    scan = None
    try:
        with laspy.open(in_path) as reader:
            head = reader.header
            check_overlay(overlay_array, head.point_count)
            edits = EditRun(groups, origin, seg_path, head.point_count, head.scales, head.offsets)
            rgb = "red" in head.point_format.dimension_names
            widening = _colour_widening(laspy, in_path, chunk) if rgb else 0
            # Beside the output, where the program looks for it when the export is cancelled.
            tmp = claim_tmp(out_path)
            with failure_texts.writing(tmp):
                scan = ScanWriter(tmp, True, rgb, widening, min(chunk, E57_BLOCK))
                for points, classes, keep in edited_chunks(reader, chunk, edits, overlay_array, keep_deleted):
                    if len(tally.add(classes, keep)) == 0:
                        continue
                    out = kept_points(points, keep)
                    scan.write((np.asarray(out.x), np.asarray(out.y), np.asarray(out.z)), np.asarray(out.intensity),
                               (np.asarray(out.red), np.asarray(out.green), np.asarray(out.blue)) if rgb else None)
                scan.close()
                scan = None
        settle(tmp, out_path, tally, overlay_array, edits)
    except BaseException:
        if scan is not None:
            scan.abandon()
        if tmp is not None:
            drop(tmp)
        raise
    return tally.result()

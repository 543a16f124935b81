"""LAS/LAZ export: the input read chunk by chunk with laspy, classes set, deleted and duplicate
points dropped, the rest written in input order to a plain LAS or LAZ file."""
from __future__ import annotations

from collections.abc import Sequence
from types import ModuleType
from typing import Any

import failure_texts
import numpy as np
import tavrel

from ._chunks import check_overlay, edited_chunks, settle
from ._classes import Tally
from ._edits import EditRun
from ._errors import ExportError
from ._files import claim_tmp, drop
from ._las_records import kept_records, write_records

WKT_VLR_RECORD_ID: int = 2112
PROJECTION_USER_ID: str = "LASF_Projection"
# Point formats 0-5 keep the class in 5 bits.
SHORT_CLASS_FORMATS: int = 6
SHORT_CLASS_MAX: int = 31
MSG_CLASS_DOES_NOT_FIT: str = "点形式 {} には分類コード 0〜31 しか保存できません（書き出す点に分類 {} があります）"


def _build_out_header(laspy: ModuleType, in_header: Any) -> Any:
    """The input's version, point format (extra dimensions included), scales, offsets and global
    encoding; of its VLRs only the coordinate-reference ones; the rest laspy's new defaults."""
    header = laspy.LasHeader(version=in_header.version, point_format=in_header.point_format)
    header.scales = np.array(in_header.scales)
    header.offsets = np.array(in_header.offsets)
    header.global_encoding.value = int(in_header.global_encoding.value)
    has_wkt = False
    for vlr in in_header.vlrs:
        uid = (vlr.user_id or "").strip().lower()
        if uid == "copc" or "laszip" in uid:
            continue
        kind = type(vlr).__name__.lower()
        if vlr.user_id == PROJECTION_USER_ID or "wkt" in kind or "geokey" in kind:
            header.vlrs.append(vlr)
            has_wkt = has_wkt or vlr.record_id == WKT_VLR_RECORD_ID
    header.global_encoding.wkt = has_wkt
    return header


def _writer_options(laspy: ModuleType, fmt: str) -> dict[str, Any]:
    # The parallel lazrs compressor writes the same chunks as the serial one, on every core.
    return {"do_compress": True, "laz_backend": laspy.LazBackend.LazrsParallel} if fmt == "laz" else {}


def export_las_laz_streaming(
    in_path: str, out_path: str, fmt: str, origin: Sequence[Any], groups: Sequence[dict] | None,
    overlay_array: np.ndarray | None, keep_deleted: bool, seg_path: str | None = None,
) -> tuple[int, int, int, dict[int, int]]:
    """(total, kept, n_del, classes), the output whole in its temporary (`staged`); none is
    left when no point is."""
    import laspy

    chunk = tavrel.chunk_size()
    tally = Tally()
    tmp: str | None = None
    try:
        with laspy.open(in_path) as reader:
            head = reader.header
            check_overlay(overlay_array, head.point_count)
            edits = EditRun(groups, origin, seg_path, head.point_count, head.scales, head.offsets)
            short = head.point_format.id < SHORT_CLASS_FORMATS
            tmp = claim_tmp(out_path)
            with failure_texts.writing(tmp), laspy.open(tmp, mode="w", header=_build_out_header(laspy, head),
                                                         **_writer_options(laspy, fmt)) as writer:
                for points, classes, keep in edited_chunks(reader.chunk_iterator(chunk), edits, overlay_array, keep_deleted):
                    kept = tally.add(classes, keep)
                    if len(kept) == 0:
                        continue
                    if short and int(kept.max()) > SHORT_CLASS_MAX:
                        raise ExportError(MSG_CLASS_DOES_NOT_FIT.format(head.point_format.id, int(kept.max())))
                    # The kept copy lives only for the call: none is held while the next chunk is read.
                    write_records(writer, kept_records(points.array, keep), kept)
        settle(tmp, tally, overlay_array, edits)
    except BaseException:
        if tmp is not None:
            drop(tmp)
        raise
    return tally.result()

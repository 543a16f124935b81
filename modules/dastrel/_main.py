"""The export tool as the program starts it: arguments, job file and overlay in, one route
run, the output put into place with its class-count sidecar, one ExportResult line out.

The output's rename is the commit: a failure before it leaves the earlier output and sidecar as
they were; nothing after it fails the export. A sidecar that could not follow it is missing
("classes_file": null), a folder that could not be synced is listed ("unsynced"), and the
program tells both in the reply's warning."""
from __future__ import annotations

import json
import os
import sys
import time
from typing import Any

import failure_texts
import safe_files
import tavrel

from ._args import parse_args
from ._copc_transcode import export_copc_transcode
from ._e57_stream import export_e57_streaming
from ._errors import ExportError, OverlayOfOtherPoints
from ._files import (basename, drop, refuse_output_among, require_copc_record, require_regular, require_replaceable,
                     require_sound_layout, staged)
from ._las_stream import export_las_laz_streaming
from ._pdal_route import export_pdal
from ._sidecar import SIDECAR_SUFFIX, staged_classes_sidecar

MSG_UNKNOWN_FORMAT: str = "未知の出力形式: "
MSG_FAILED: str = "エクスポート失敗: "
MSG_NOTHING_LEFT: str = "全点が削除対象です。残る点がないためエクスポートできません。"
MSG_JOB_NOT_OBJECT: str = "ジョブファイルが JSON オブジェクトではありません"
MSG_JOB_NOT_JSON: str = "ジョブファイル{}を JSON として読めません"
WORK: str = "エクスポート"
COPC_PDAL_VAR: str = "LV_COPC_PDAL"


def _print(result: dict[str, Any]) -> None:
    # Default separators and ASCII escapes: the program reads one pure-ASCII line.
    print(json.dumps(safe_files.with_unsynced(result)), flush=True)


def _fail(message: str) -> int:
    _print({"ok": False, "error": message})
    return 1


def _read_job(edit_path: str) -> tuple[Any, Any, str | None]:
    require_regular(edit_path)
    with open(edit_path, encoding="utf-8") as f:
        try:
            job = json.load(f)
        except (ValueError, RecursionError):  # not JSON, or not UTF-8
            raise ExportError(MSG_JOB_NOT_JSON.format("「" + basename(edit_path) + "」")) from None
    if not isinstance(job, dict):
        raise ExportError(MSG_JOB_NOT_OBJECT)
    return job["origin"], job["groups"], job.get("seg")


def _quick_count(in_path: str) -> int:
    """The input's point count from its header alone (no point is read)."""
    from pointstages import Reader

    for info in Reader(in_path).pipeline().quickinfo.values():
        if info:
            return int(info.get("num_points", 0))
    return 0


def _run_route(in_path: str, out_path: str, fmt: str, origin: Any, groups: Any, overlay: Any,
               keep_deleted: bool, seg_path: str | None) -> tuple[int, int, int, dict[int, int]]:
    if fmt in ("las", "laz"):
        if overlay is not None:
            # Also when the header claims no point: an overlay never meets the wrong cloud.
            count = _quick_count(in_path)
            if count != len(overlay):
                raise OverlayOfOtherPoints()
        return export_las_laz_streaming(in_path, out_path, fmt, origin, groups, overlay, keep_deleted, seg_path)
    if fmt == "e57":
        return export_e57_streaming(in_path, out_path, origin, groups, overlay, keep_deleted, seg_path)
    if not os.environ.get(COPC_PDAL_VAR):
        return export_copc_transcode(in_path, out_path, origin, groups, overlay, keep_deleted, seg_path)
    return export_pdal(in_path, out_path, fmt, origin, groups, overlay, keep_deleted, seg_path)


def _put_in_place(out_path: str, fmt: str, total: int, kept: int, deleted: int, classes: dict[int, int]) -> str | None:
    """The staged output renamed into place with its class-count sidecar; the sidecar's path, or
    None when it could not follow the output (a failure before the output's rename raises)."""
    sidecar = out_path + SIDECAR_SUFFIX
    temporaries = [staged(out_path)]
    try:
        temporaries.append(staged_classes_sidecar(out_path, fmt, total, kept, deleted, classes))
        late = safe_files.replace_with_companion(temporaries[0], out_path, temporaries[1], sidecar)
    except BaseException:
        for tmp in temporaries:
            drop(tmp)
        raise
    return None if late else sidecar


def main() -> int:
    try:
        in_path, out_path, edit_path, fmt, overlay_path, keep_deleted = parse_args(sys.argv)
    except ValueError as e:
        return _fail(str(e))
    if fmt not in tavrel.FORMATS:
        return _fail(MSG_UNKNOWN_FORMAT + fmt)
    start = time.time()
    files = failure_texts.ToolFiles((in_path, edit_path, overlay_path or ""), out_path, WORK)
    try:
        origin, groups, seg_path = _read_job(edit_path)
        inputs = [in_path, edit_path] + [p for p in (overlay_path, seg_path) if p]
        files = failure_texts.ToolFiles(tuple(inputs), out_path, WORK)
        refuse_output_among(out_path, inputs)
        for target in (out_path, out_path + SIDECAR_SUFFIX):
            require_replaceable(target)
        for path in inputs:
            require_regular(path)
        require_copc_record(in_path)
        require_sound_layout(in_path)
        overlay = tavrel.read_overlay(overlay_path)["array"] if overlay_path else None
        try:
            total, kept, deleted, classes = _run_route(in_path, out_path, fmt, origin, groups, overlay, keep_deleted,
                                                       seg_path)
        except OverlayOfOtherPoints:
            raise failure_texts.other_points(overlay_path, failure_texts.OVERLAY) from None
        if kept == 0:
            return _fail(MSG_NOTHING_LEFT)
        deleted = 0 if keep_deleted else deleted
        sidecar = _put_in_place(out_path, fmt, total, kept, deleted, classes)
        _print({
            "ok": True,
            "input_points": int(total),
            "deleted": int(deleted),
            "kept": int(kept),
            "output": out_path,
            "format": fmt,
            "classes_file": basename(sidecar) if sidecar else None,
            "seconds": round(time.time() - start, 1),
        })
        return 0
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # a codec's panic on damaged data is no ordinary exception, yet is one
        return _fail(MSG_FAILED + failure_texts.describe(e, files))

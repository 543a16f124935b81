"""process.py's entry: parse, dispatch by operation, one result line, the exit status."""
from __future__ import annotations

import sys
import time

import corvath
import failure_texts
import safe_files

from . import _constants
from ._args import parse_args
from ._bake import run_bake
from ._dedup import run_dedup
from ._filters_tiled import run_denoise_tiled, run_ground_tiled
from ._result import FAILED, print_failure, print_result, set_run_files, told
from ._stages import op_filters
from ._whole import run_whole_file

SEGMENT_MISSING: str = "樹木分割モジュール（segment）が見つかりません"
PARAMS_NOT_OBJECT: str = "パラメータが JSON オブジェクトではありません"


def _run_segment(in_path: str, out_path: str, edit, overlay_in_path, params) -> int:
    try:
        import segment
    except ImportError:
        print_result({"ok": False, "error": SEGMENT_MISSING}, ascii_only=False)
        return 1
    try:
        result = segment.run(in_path, out_path, edit, overlay_in_path, params)
    except Exception as e:
        print_result({"ok": False, "error": told(e)}, ascii_only=False)
        return 1
    print_result(result, ascii_only=False)
    return 0


def main() -> int:
    try:
        in_path, out_path, op, params, edit, overlay_out, overlay_in_path = parse_args(sys.argv)
    except ValueError as e:
        return print_failure(str(e))
    if not isinstance(params, dict):
        # Every operation looks its keys up in it.
        return print_failure(PARAMS_NOT_OBJECT)
    t0 = time.time()
    set_run_files(failure_texts.ToolFiles((in_path, overlay_in_path or ""), out_path))
    try:
        return _run(in_path, out_path, op, params, edit, overlay_out, overlay_in_path, t0)
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # whatever an operation let through still ends in one line
        return print_failure(FAILED + told(e))


def _run(in_path: str, out_path: str, op: str, params: dict, edit, overlay_out: bool, overlay_in_path: str | None,
         t0: float) -> int:
    # Tiled runs keep a file per tile; the default soft limit of 1024 is not the bound.
    corvath.raise_open_file_limit()
    for path in (in_path, overlay_in_path):
        if path:
            # A FIFO or device would block or never end a read.
            safe_files.require_regular(path)
    if op == "dedup":
        return run_dedup(in_path, out_path, params, edit, overlay_out, overlay_in_path, t0)
    if op == "bake":
        return run_bake(in_path, out_path, edit, overlay_out, overlay_in_path, t0)
    if op == "segment":
        return _run_segment(in_path, out_path, edit, overlay_in_path, params)
    stages = op_filters(op, params)
    if stages is None:
        return print_failure("unknown op: " + op)
    if overlay_out and _constants.TILES_ON:
        runner = run_denoise_tiled if op == "denoise" else run_ground_tiled
        return runner(in_path, out_path, params, stages, edit, overlay_in_path, t0)
    return run_whole_file(in_path, out_path, op, params, stages, edit, overlay_out, overlay_in_path, t0)

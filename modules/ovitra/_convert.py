"""The conversion tool's entry: its command line, the check mode, and the conversion of one
or more inputs into one COPC file by the own tiled build or by the stage layer's pipeline.

Every outcome the tool handles ends in one JSON line on standard output (ASCII, non-ASCII
as \\u escapes); progress goes to standard error.
"""
from __future__ import annotations

import json
import os
import resource
import sys
import time
from typing import Any

import failure_texts
import safe_files
import tavrel
import tool_settings

from ._inspect import dropped_extra_names, gather
from ._modes import CHECK, CHECK_COPY
from ._staging import staging_path
from ._validate import check_copy, do_check, validate

USAGE_CHECK: str = "usage: convert_copc.py --check <in...>"
USAGE_CHECK_COPY: str = "usage: convert_copc.py --check-copy <in.copc.laz> <copy>"
USAGE_CONVERT: str = "usage: convert_copc.py <in...> <out.copc.laz>"
# The stage-layer route's merge frame: millimetres, offsets at the data.
_MERGE_SCALE: float = 0.001


def _print(obj: dict[str, Any]) -> None:
    print(json.dumps(safe_files.with_unsynced(obj)), flush=True)


def _fail(error: str) -> int:
    _print({"ok": False, "error": error})
    return 1


def class_counts(classes: dict[Any, int]) -> dict[str, int]:
    """The written points per class code, keyed by decimal text in ascending code order: the
    form of the processing results, which the page keeps as the project's class counts."""
    return {str(int(code)): int(n) for code, n in sorted(classes.items(), key=lambda item: int(item[0]))}


def _tool_files(inputs: list[str], out: str) -> failure_texts.ToolFiles:
    """The conversion's files: out is the program's working copy, in a folder the program made
    for it alone and removes when the run fails, so its folder troubles are told by the folder
    that holds that one."""
    return failure_texts.ToolFiles(tuple(inputs), out, "変換", os.path.dirname(os.path.dirname(os.path.abspath(out))))


def _prog(msg: str) -> None:
    sys.stderr.write(msg + "\n")
    sys.stderr.flush()


def _convert_own(inputs: list[str], out: str, files: list[dict[str, Any]], start: float) -> int:
    """The tiled build inside the folder "<out>.tmp", made new by this run: the build's work
    files and the new file live there, the file is renamed onto out only when complete, and
    the folder goes in every handled outcome. A killed run leaves only that folder, which the
    program deletes on cancel; an earlier file at out is never touched before the rename, and
    whatever stood at "<out>.tmp" before the run is refused, never removed. The file is not
    synced: out is the program's working copy, and the project bundle it is copied into is
    synced by the program."""
    import brandel

    tool_files = _tool_files(inputs, out)
    staging = staging_path(out)
    try:
        with safe_files.staging_folder(staging):
            built = os.path.join(staging, "build.copc.laz")
            stats = brandel.build_from_las_tiled(inputs[0] if len(inputs) == 1 else inputs, built,
                                                 os.path.join(staging, f".lv_build_{os.getpid()}"), progress=_prog)
            safe_files.replace_unsynced(built, out)
    except brandel.FrameRefused as e:
        return _fail(str(e))  # the validation's own words: only the points could settle it
    except FileExistsError as e:
        if e.filename != staging:
            return _fail(failure_texts.describe(e, tool_files))
        return _fail(_staging_taken(inputs, staging))
    except Exception as e:
        return _fail(failure_texts.describe(e, tool_files))
    _print({"ok": True, "output": out, "points": int(stats["points"]),
            "dropped_extra": dropped_extra_names(files), "seconds": round(time.time() - start, 1),
            "classes": class_counts(stats["classes"])})
    return 0


def _staging_taken(inputs: list[str], staging: str) -> str:
    names = "、".join(f"「{os.path.basename(p)}」" for p in inputs)
    return (f"{names}を変換できません。作業用の {os.path.basename(staging)} が既にあります"
            "（別の変換が使っているか、前の変換の残りです）。しばらく待ってから、もう一度実行してください")


def _convert_stages(inputs: list[str], out: str, files: list[dict[str, Any]], start: float) -> int:
    """The stage layer's readers, merge and COPC writer into a temporary file moved onto out."""
    from pointstages import Filter, Reader, Writer

    tool_files = _tool_files(inputs, out)
    tmp = tavrel.pdal_out_tmp(out)
    threads = tavrel.copc_threads()
    try:
        os.close(safe_files.create_new(tmp))
    except OSError as e:
        if isinstance(e, FileExistsError):
            return _fail(f"変換失敗: {_staging_taken(inputs, tmp)}")
        return _fail(f"変換失敗: {failure_texts.describe(e, tool_files)}")
    try:
        pipeline = Reader(inputs[0]).pipeline()
        for path in inputs[1:]:
            pipeline = pipeline | Reader(path)
        if len(inputs) == 1:
            pipeline = pipeline | Writer.copc(filename=tmp, forward="all", threads=threads)
        else:
            srs = next((f["raw_srs"] for f in files if f["raw_srs"]), "")
            options: dict[str, Any] = {"threads": threads}
            for axis in "xyz":
                options[f"scale_{axis}"] = _MERGE_SCALE
            for axis in "xyz":
                options[f"offset_{axis}"] = "auto"
            if srs:
                options["a_srs"] = srs
            pipeline = pipeline | Filter.merge() | Writer.copc(filename=tmp, **options)
        with failure_texts.writing(tmp):
            n = pipeline.execute()
        classes = class_counts(pipeline.metadata["metadata"]["writers.copc"]["classes"])
    except Exception as e:
        safe_files.remove_quietly(tmp)
        return _fail(f"変換失敗: {failure_texts.describe(e, tool_files)}")
    try:
        tavrel.finalize_pdal_out_tmp(tmp, out)
    except OSError as e:
        safe_files.remove_quietly(tmp)
        return _fail(f"出力の確定に失敗: {failure_texts.describe(e, tool_files)}")
    _print({"ok": True, "output": out, "points": int(n), "seconds": round(time.time() - start, 1), "classes": classes})
    return 0


def do_convert(inputs: list[str], out: str) -> int:
    """Inspect, validate and convert the inputs into the COPC file out; 0 on success, 1 on a
    handled failure, each with its one result line."""
    start = time.time()
    own_route = not os.environ.get("LV_CONVERT_PDAL")
    if own_route:
        import brandel

        brandel.start_workers_ahead()  # they load while the inputs are inspected
    files, read_errors = gather(inputs)
    errors, _, _ = validate(files, os.path.dirname(os.path.abspath(out)))
    errors = read_errors + errors
    if errors:
        return _fail(" / ".join(errors))
    if not own_route:
        return _convert_stages(inputs, out, files, start)
    return _convert_own(inputs, out, files, start)


def _raise_open_file_limit() -> None:
    """The soft limit of open files up to the hard one: a split may hold many tile files."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass


def main() -> int:
    """The tool: "--check <in...>", "--check-copy <in> <copy>" or "<in...> <out>"; returns the
    exit status."""
    _raise_open_file_limit()
    try:
        import brandel  # noqa: F401  (every check and conversion plans with it; it reads the build's settings)
    except tool_settings.SettingError as e:
        return _fail(str(e))
    args = sys.argv[1:]
    if args[:1] == [CHECK]:
        rest = args[1:]
        if not rest:
            return _fail(USAGE_CHECK)
        return do_check(rest)
    if args[:1] == [CHECK_COPY]:
        if len(args) != 3:
            return _fail(USAGE_CHECK_COPY)
        return check_copy(args[1], args[2])
    if len(args) < 2:
        return _fail(USAGE_CONVERT)
    return do_convert(args[:-1], args[-1])

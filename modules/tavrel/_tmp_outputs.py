"""Temporary outputs: a writer's output put beside its target and moved onto it only once
complete."""

import errno
import os
import shutil
import tempfile

import safe_files


def _not_utf8(s: str) -> bool:
    """True for a path holding bytes that are not UTF-8 (decoded by Python as lone
    surrogates): libraries bound through pybind11, pye57's E57 writer among them, take
    paths as UTF-8 text and refuse such a string."""
    try:
        s.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def pdal_out_tmp(out_path: str, ext: str = ".tmp") -> str:
    """Where a writer puts its output before `finalize_pdal_out_tmp` moves it
    onto `out_path`: `out_path` + `ext` beside the target, the name the program
    deletes when it cancels a tool. Linux paths are bytes that every writer opens
    as given, Japanese names included. Only a path that is not UTF-8, which no
    path of the program is (its paths arrive as JSON text), goes through a fresh
    "zanith_" directory of the system's temporary folder."""
    if _not_utf8(out_path):
        return os.path.join(tempfile.mkdtemp(prefix="zanith_"), "out" + ext)
    return out_path + ext


def _move_across(src: str, out_path: str) -> None:
    """Moves `src` onto `out_path` from another directory. The old target is
    replaced by a rename, never deleted first: a failed move leaves it intact."""
    try:
        safe_files.replace_durably(src, out_path)
        return
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
    # Another file system: copy into the target's directory, then rename over.
    with safe_files.replacing_by_name(out_path, out_path + ".tmp") as staged:
        shutil.copyfile(src, staged)
    os.remove(src)


def finalize_pdal_out_tmp(out_tmp: str, out_path: str) -> None:
    tmp_dir = os.path.dirname(out_tmp) or "."
    if tmp_dir == (os.path.dirname(out_path) or "."):
        safe_files.replace_durably(out_tmp, out_path)
        return
    _move_across(out_tmp, out_path)
    try:
        os.rmdir(tmp_dir)
    except OSError:
        pass

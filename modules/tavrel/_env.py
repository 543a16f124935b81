"""The machine a tool runs on: memory figures, chunk sizes, thread counts, and
temporary outputs that are moved onto their target only once complete."""

import errno
import os
import shutil
import tempfile

import safe_files

CHUNK_MIN: int = 1_000_000
CHUNK_MAX: int = 4_000_000

# Read afresh at every call; a module name so tests can point it at a file of their own.
MEMINFO_PATH: str = "/proc/meminfo"

_GIB: int = 1 << 30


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


def copc_threads() -> int:
    return max(4, (os.cpu_count() or 8) - 1)


def mem_status() -> tuple[int, int] | None:
    """(available physical bytes, available commit bytes), or None when the
    figures cannot be read. The commit headroom (CommitLimit - Committed_AS)
    plays the part of free page-file space."""
    try:
        fields: dict[str, int] = {}
        with open(MEMINFO_PATH, encoding="ascii") as f:
            for line in f:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    scale = 1024 if parts[1:] == ["kB"] else 1
                    fields[name.strip()] = int(parts[0]) * scale
        avail = fields["MemAvailable"]
        commit = max(0, fields["CommitLimit"] - fields["Committed_AS"])
    except (OSError, ValueError, KeyError, IndexError):
        return None
    return avail, commit


def chunk_size() -> int:
    text = os.environ.get("LV_CHUNK", "")
    if text:
        try:
            return max(1, int(text))
        except ValueError:
            pass
    status = mem_status()
    if status is None:
        return CHUNK_MAX
    avail = status[0]
    if avail < 3 * _GIB // 2:
        return CHUNK_MIN
    if avail < 4 * _GIB:
        return 2_000_000
    return CHUNK_MAX

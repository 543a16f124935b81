"""Writing a file so that it appears whole or not at all: a temporary in the target's folder,
created exclusively (a stale one removed, a planted link never followed), synced and renamed
over the target; on any failure before the rename the temporary goes and the target stays as
it was. The rename is the commit: nothing after it fails the write. A folder that cannot be
synced after it (EIO, or EINVAL where a network or FUSE file system refuses) is recorded,
`with_unsynced`, for the tool's result line to tell."""
from __future__ import annotations

import os
import secrets
import stat
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, BinaryIO

from ._inputs import NotRegularFile
from ._temporaries import create_exclusive, held_elsewhere, release

def remove_quietly(path: str | os.PathLike[str]) -> None:
    """Remove a temporary on the way out of a failure; the failure itself is what matters. A
    temporary another running process holds is not this process's to remove and stays."""
    if held_elsewhere(path):
        return
    try:
        os.remove(path)
    except OSError:
        pass
    release(path)


# The files this process put in place whose folder entry is not known to be on the disk (by
# absolute path): the errno of their folder's sync. A file renamed on takes its record along; a
# folder synced later clears it.
_unsynced: dict[str, int] = {}


def _fsync_path(path: str, flags: int) -> None:
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync_folder_of(target: str) -> None:
    """Put the folder entry of `target`, already renamed into place, on the disk; a refusal is
    recorded, never raised: the file is in place whatever the folder says."""
    key = os.path.abspath(os.fsdecode(target))
    try:
        _fsync_path(os.path.dirname(target) or ".", os.O_RDONLY | os.O_DIRECTORY)
    except OSError as e:
        _unsynced[key] = e.errno or 0
    else:
        _unsynced.pop(key, None)


def _renamed(tmp: str, target: str) -> None:
    """A temporary put in place unsynced, itself renamed on: its record goes with it."""
    err = _unsynced.pop(os.path.abspath(os.fsdecode(tmp)), None)
    if err is not None:
        _unsynced[os.path.abspath(os.fsdecode(target))] = err


def with_unsynced(result: dict[str, Any]) -> dict[str, Any]:
    """A tool's result line with the files this process put in place whose folder could not be
    synced after the rename (a power cut may still bring back what was there before), where
    there are any: "unsynced", each as {"path", "errno"}, for the program to tell."""
    if not _unsynced:
        return result
    return {**result, "unsynced": [{"path": path, "errno": err} for path, err in _unsynced.items()]}


def require_replaceable(path: str) -> None:
    """Refuse a target that is there and is not a regular file (links followed): the rename
    would put a file in place of a folder, FIFO or device (as root, of /dev/null)."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        raise NotRegularFile(path)


def replace_durably(tmp: str, target: str) -> None:
    """Rename the finished `tmp` over `target` in one step, with its data and the target's
    folder entry on disk (a folder that will not be synced is recorded, `with_unsynced`).
    Both must lie on one file system; a target that is not a regular file is refused
    (NotRegularFile)."""
    _fsync_path(tmp, os.O_RDONLY)
    replace_unsynced(tmp, target)
    _sync_folder_of(target)


def replace_with_companion(tmp: str, target: str, companion_tmp: str, companion: str) -> OSError | None:
    """replace_durably of `tmp` over `target` and of `companion_tmp` over `companion`, a file that
    describes the target (an export's class counts), so that the companion beside the target is
    never another file's: the earlier companion is moved aside before the target's rename, which
    is the commit, and removed after it. A failure before the commit leaves target and companion
    as they were (the earlier companion moved back) and raises; a kill can leave the target, old
    or new, without a companion, never with the other one's. After the commit nothing raises:
    a companion that cannot then be renamed into place is returned (it is missing), a folder
    that cannot be synced recorded."""
    for path in (tmp, companion_tmp):
        _fsync_path(path, os.O_RDONLY)
    for path in (target, companion):
        require_replaceable(path)
    aside = _hidden_sibling(companion)
    try:
        os.rename(companion, aside)
    except FileNotFoundError:
        aside = None
    try:
        replace_unsynced(tmp, target)
    except BaseException:
        if aside is not None:
            os.replace(aside, companion)
        raise
    if aside is not None:
        try:
            os.remove(aside)
        except OSError:
            pass  # a hidden leftover, which nothing takes for the companion
    late: OSError | None = None
    try:
        os.replace(companion_tmp, companion)
        release(companion_tmp)
    except OSError as e:
        late = e
        remove_quietly(companion_tmp)
    _sync_folder_of(target)
    return late


def replace_unsynced(tmp: str, target: str) -> None:
    """replace_durably without waiting for the disk: every process sees the whole old file or
    the whole new one, but a crash of the system may lose the new one. For a working file that
    its reader copies into a file it syncs itself (the import's COPC, which the program copies
    into the project bundle): the same bytes are not waited for on the disk twice."""
    require_replaceable(target)
    os.replace(tmp, target)
    _renamed(tmp, target)
    release(tmp)


def _hidden_sibling(path: str) -> str:
    target = os.path.abspath(path)
    return os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{secrets.token_hex(8)}.tmp")


@contextmanager
def _staged(path: str, tmp: str | None) -> Iterator[tuple[str, int]]:
    """The temporary's name and its locking descriptor, held until it is renamed over `path`
    or removed; the caller writes through a duplicate or by name."""
    require_replaceable(path)
    tmp = tmp or _hidden_sibling(path)
    fd = create_exclusive(tmp)
    try:
        yield tmp, fd
        replace_durably(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)  # ours: its lock is held by `fd`
        except OSError:
            pass
        raise
    finally:
        os.close(fd)


@contextmanager
def replacing(path: str, tmp: str | None = None) -> Iterator[BinaryIO]:
    """A new file to write (and read back) that replaces `path` on leaving without error.
    The temporary is `tmp`, or a hidden uniquely named file beside `path`."""
    # Opened by its name around the exclusive descriptor, so that writers which ask a file its
    # name get one.
    with _staged(path, tmp) as (name, fd), open(name, "w+b", opener=lambda _name, _flags: os.dup(fd)) as f:
        yield f


@contextmanager
def replacing_by_name(path: str, tmp: str | None = None) -> Iterator[str]:
    """replacing for a writer that opens the temporary by name: yields the claimed name."""
    with _staged(path, tmp) as (name, _fd):
        yield name

"""Writing a file so that it appears whole or not at all: a temporary in the target's folder,
created exclusively (a stale one removed, a planted link never followed), synced and renamed
over the target; on any failure the temporary goes and the target stays as it was."""
from __future__ import annotations

import os
import secrets
import stat
from collections.abc import Iterator
from contextlib import contextmanager
from typing import BinaryIO

from ._inputs import NotRegularFile
from ._staging import create_new


def create_exclusive(path: str) -> int:
    """A new, empty file at `path`, opened for writing and reading. A file or link left there by
    a killed run is removed first (unlinking a link removes the link, not its target)."""
    try:
        return create_new(path)
    except FileExistsError:
        os.unlink(path)
        return create_new(path)


def claim(path: str) -> str:
    """create_exclusive for a writer that opens the temporary by name itself; returns `path`."""
    os.close(create_exclusive(path))
    return path


def remove_quietly(path: str | os.PathLike[str]) -> None:
    """Remove a temporary on the way out of a failure; the failure itself is what matters."""
    try:
        os.remove(path)
    except OSError:
        pass


def _fsync_path(path: str, flags: int) -> None:
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def require_replaceable(path: str) -> None:
    """Refuse a target that is there and is not a regular file (links followed): the rename
    would put a file in place of a folder, FIFO or device (as root, of /dev/null)."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        raise NotRegularFile(f"not a regular file: {path}")


def replace_durably(tmp: str, target: str) -> None:
    """Rename the finished `tmp` over `target` in one step, with its data and the target's
    folder entry on disk. Both must lie on one file system; a target that is not a regular
    file is refused (NotRegularFile)."""
    require_replaceable(target)
    _fsync_path(tmp, os.O_RDONLY)
    os.replace(tmp, target)
    _fsync_path(os.path.dirname(target) or ".", os.O_RDONLY | os.O_DIRECTORY)


def _hidden_sibling(path: str) -> str:
    target = os.path.abspath(path)
    return os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.{secrets.token_hex(8)}.tmp")


@contextmanager
def _staged(path: str, tmp: str | None) -> Iterator[tuple[str, int]]:
    require_replaceable(path)
    tmp = tmp or _hidden_sibling(path)
    fd = create_exclusive(tmp)
    try:
        yield tmp, fd
        replace_durably(tmp, path)
    except BaseException:
        remove_quietly(tmp)
        raise


@contextmanager
def replacing(path: str, tmp: str | None = None) -> Iterator[BinaryIO]:
    """A new file to write (and read back) that replaces `path` on leaving without error.
    The temporary is `tmp`, or a hidden uniquely named file beside `path`."""
    # Opened by its name around the exclusive descriptor, so that writers which ask a file its
    # name get one.
    with _staged(path, tmp) as (name, fd), open(name, "w+b", opener=lambda _name, _flags: fd) as f:
        yield f


@contextmanager
def replacing_by_name(path: str, tmp: str | None = None) -> Iterator[str]:
    """replacing for a writer that opens the temporary by name: yields the claimed name."""
    with _staged(path, tmp) as (name, fd):
        os.close(fd)
        yield name

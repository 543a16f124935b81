"""Temporaries created exclusively and held: a temporary appears under its name already
locked by the process that made it, and stays locked while that process writes it.

A file found under a temporary's name is therefore either another live writer's (its lock is
held: the new writer is refused, the file left alone) or a leftover of a writer that died
(nobody holds its lock: it is removed and the name taken). A process removes only the
temporaries it made."""
from __future__ import annotations

import errno
import fcntl
import os
import secrets

from ._staging import create_new

# Readable too: a writer may read back what it wrote, or map the file.
_FLAGS: int = os.O_RDWR | os.O_CLOEXEC
# The temporaries claimed by name (their writer opens them itself), with the descriptor that
# holds each one's lock until it is renamed into place or removed.
_held: dict[str, int] = {}


class TemporaryInUse(OSError):
    """Another running process holds the temporary (errno EBUSY; the path as `filename`)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__(errno.EBUSY, "another process is writing this temporary", os.fsdecode(path))


def _locked_file(folder: str) -> tuple[int, str | None]:
    """A new, locked file in `folder` without a name (O_TMPFILE, named later through /proc),
    or, where that cannot be, under a hidden unique name, returned with it."""
    fd = -1
    if os.path.isdir("/proc/self/fd"):
        try:
            fd = os.open(folder, os.O_TMPFILE | _FLAGS, 0o666)
        except OSError as e:
            if e.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
    name = None
    if fd < 0:
        name = os.path.join(folder, f".{secrets.token_hex(8)}.tmp")
        fd = create_new(name)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd, name


def _give_name(fd: int, unnamed: str | None, path: str) -> None:
    """Link the locked file to `path`, failing with FileExistsError when a file is there: the
    name is taken only by a file whose lock is already held."""
    if unnamed is not None:
        try:
            os.link(unnamed, path, follow_symlinks=False)
        finally:
            os.unlink(unnamed)
        return
    # With a folder descriptor os.link calls linkat, which follows /proc's link to the file
    # (plain link would try to link the magic link itself).
    folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.link(f"/proc/self/fd/{fd}", os.path.basename(path), dst_dir_fd=folder, follow_symlinks=True)
    finally:
        os.close(folder)


def _remove_abandoned(path: str) -> None:
    """Remove what lies at `path` unless a live writer holds it (TemporaryInUse)."""
    try:
        old = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return
    except OSError as e:
        if e.errno != errno.ELOOP:
            raise
        os.unlink(path)  # a planted link: removing the link leaves its target
        return
    try:
        try:
            fcntl.flock(old, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise TemporaryInUse(path) from None
        # Holding its lock: no writer has it. Remove it if it is still the file at `path`.
        mine = os.fstat(old)
        try:
            now = os.lstat(path)
        except FileNotFoundError:
            return
        if (now.st_dev, now.st_ino) == (mine.st_dev, mine.st_ino):
            os.unlink(path)
    finally:
        os.close(old)


def create_exclusive(path: str | os.PathLike[str]) -> int:
    """A new, empty file at `path`, opened for writing and reading and locked for as long as
    the descriptor (or a duplicate of it) is open. A leftover of a writer that died is
    removed first; a file a live writer holds raises TemporaryInUse and stays."""
    path = os.fsdecode(path)
    folder = os.path.dirname(os.path.abspath(path))
    for _attempt in range(8):
        try:
            fd, unnamed = _locked_file(folder)
        except OSError as e:  # told of the temporary, not of the folder it was to be made in
            raise type(e)(e.errno, e.strerror, path) from None
        try:
            _give_name(fd, unnamed, path)
            return fd
        except FileExistsError:
            os.close(fd)
        except BaseException:
            os.close(fd)
            raise
        _remove_abandoned(path)
    raise TemporaryInUse(path)


def claim(path: str | os.PathLike[str]) -> str:
    """create_exclusive for a writer that opens the temporary by name itself; returns `path`.
    The temporary stays locked until replace_durably renames it or remove_quietly removes it."""
    name = os.fsdecode(path)
    _held[os.path.abspath(name)] = create_exclusive(name)
    return name


def release(path: str | os.PathLike[str]) -> None:
    """Give up the lock of a claimed temporary (after it was renamed or removed)."""
    fd = _held.pop(os.path.abspath(os.fsdecode(path)), None)
    if fd is not None:
        os.close(fd)


def held_elsewhere(path: str | os.PathLike[str]) -> bool:
    """Whether a live writer holds the temporary at `path`: another process, or this one
    through a temporary it is writing (never true for one this process claimed)."""
    if os.path.abspath(os.fsdecode(path)) in _held:
        return False
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False

"""Opening inputs so that anything but a regular file is refused at once, never read."""
from __future__ import annotations

import os
import stat
from typing import BinaryIO


class NotRegularFile(OSError):
    """The path names a folder, a FIFO, a device or a socket (links followed); the path is
    the error's `filename`."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        super().__init__(f"not a regular file: {os.fsdecode(path)}")
        self.filename = path


def open_regular(path: str) -> BinaryIO:
    """The file at `path` opened for reading. Opened without blocking, so that a FIFO with no
    writer does not hang the caller, then refused by what the open descriptor is (no window
    between the check and the use). A failing open raises its OSError."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise NotRegularFile(path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def require_regular(path: str) -> None:
    """open_regular for callers whose library opens the file by name afterwards."""
    open_regular(path).close()

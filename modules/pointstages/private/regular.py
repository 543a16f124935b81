"""Opening input files so that a FIFO, a device or a directory is refused, never waited on."""
from __future__ import annotations

import os
import stat
from typing import BinaryIO

from .._errors import StageError


def open_regular(path: str) -> BinaryIO:
    """The file opened for reading; anything but a regular file (a FIFO, a device) is refused
    without blocking on it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise StageError(f"cannot open: {e.strerror or e}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise StageError("not a regular file")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise

"""Opening input files so that a FIFO, a device or a directory is refused, never waited on."""
from __future__ import annotations

from typing import BinaryIO

import safe_files

from ._errors import StageError


def open_regular(path: str) -> BinaryIO:
    """The file opened for reading; anything but a regular file is refused as the stage's error."""
    try:
        return safe_files.open_regular(path)
    except safe_files.NotRegularFile:
        raise StageError("not a regular file") from None
    except OSError as e:
        raise StageError(f"cannot open: {e.strerror or e}") from None

"""Opening the files the edit model reads (overlay and segment files, a COPC file for its
nodes)."""
from typing import BinaryIO

import safe_files


def open_regular(path: str) -> BinaryIO:
    """`path` opened for reading; a FIFO would hold the reader for ever and a device read
    without end, so anything but a regular file is refused at once."""
    try:
        return safe_files.open_regular(path)
    except safe_files.NotRegularFile:
        raise ValueError(f"通常のファイルではありません: {path}") from None

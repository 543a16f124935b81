"""Piece numbers of a segment file ("PCSG"), mapped for the edit replay of
piece selections."""

import json
import os
import struct
from typing import Any

import failure_texts
import numpy as np

from ._files import open_regular
from ._groups import check_ops, has_seg_ops

SEG_MAGIC: bytes = b"PCSG"
SEG_NONE: int = 0xFFFFFFFF

_VERSION_AND_HEADER_LEN = struct.Struct("<II")
_LABEL = np.dtype("<u4")


def read_seg(path: str, points: int) -> np.ndarray:
    """The file's piece numbers, one per point in file point order, as a
    read-only map of `points` little-endian uint32 values."""
    with failure_texts.concerning(path, failure_texts.SEGMENT):
        with open_regular(path) as f:
            if f.read(4) != SEG_MAGIC:
                raise ValueError("塊ファイルではありません")
            fields = f.read(_VERSION_AND_HEADER_LEN.size)
            if len(fields) != _VERSION_AND_HEADER_LEN.size:
                raise ValueError("塊ファイルが途中で切れている")
            _version, hlen = _VERSION_AND_HEADER_LEN.unpack(fields)
            text = f.read(hlen)
            if len(text) != hlen:
                raise ValueError("塊ファイルが途中で切れている")
            header = json.loads(text.decode("utf-8"))
            file_size = os.fstat(f.fileno()).st_size
        if not isinstance(header, dict):
            raise ValueError("塊ファイルのヘッダーが JSON オブジェクトではない")
        n = int(points)
        if int(header["points"]) != n:
            raise failure_texts.other_points(path, failure_texts.SEGMENT)
        start = 12 + hlen
        if file_size - start < n * _LABEL.itemsize:
            raise ValueError("塊ファイルが途中で切れていて、点の数だけの塊番号がありません")
        return np.memmap(path, dtype=_LABEL, mode="r", offset=start, shape=(n,))


def load_seg_for(edit: dict[str, Any] | None, points: int) -> np.ndarray | None:
    """Piece numbers for an edit log that selects by piece, else None (and no
    file is opened)."""
    doc = edit or {}
    groups = doc.get("groups") or []
    if not has_seg_ops(groups):
        return None
    seg_path = doc.get("seg")
    if not seg_path:
        check_ops(groups, None)
    return read_seg(seg_path, points)

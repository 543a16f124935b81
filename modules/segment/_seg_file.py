"""The segment file: "PCSG", version 1, header length, a JSON header, one little-endian uint32
piece number per point in file point order. Readers: `tavrel.read_seg` and the page."""

import json
import struct
from typing import Any

import numpy as np
import safe_files
from tavrel import SEG_MAGIC

VERSION: int = 1
_FIELDS = struct.Struct("<II")
_LABEL = np.dtype("<u4")


def write_seg(path: str, arr: np.ndarray, nodes: list, ptree: Any, ppar: Any, ntrees: int,
              params: dict[str, Any]) -> None:
    """Writes the segment file through `path` + ".tmp" and one rename: the file under its name
    is always complete, and an older one stays as it was when the write fails."""
    header = {
        "points": int(len(arr)),
        "nodes": nodes,
        "pieces": int(len(ptree)),
        "trees": int(ntrees),
        "pieceTree": [int(t) for t in np.asarray(ptree).tolist()],
        "pieceParent": [int(p) for p in np.asarray(ppar).tolist()],
        "params": params,
    }
    text = json.dumps(header, ensure_ascii=False, allow_nan=False).encode("utf-8")
    labels = np.ascontiguousarray(arr, dtype=_LABEL)
    with safe_files.replacing(path, path + ".tmp") as f:
        f.write(SEG_MAGIC + _FIELDS.pack(VERSION, len(text)) + text)
        f.write(memoryview(labels).cast("B"))

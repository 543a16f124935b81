"""The overlay file: one class byte per point in file point order, kept apart
from the COPC file, behind "PCOV", a version and a JSON header."""

import json
import os
import struct
from typing import Any

import failure_texts
import numpy as np
import safe_files

from ._files import open_regular

OVERLAY_MAGIC: bytes = b"PCOV"
OVERLAY_VERSION: int = 1

_U32 = struct.Struct("<I")


def write_overlay(
    path: str,
    points: int,
    op: Any,
    params: Any,
    classes_hist: Any,
    node_slices: Any,
    class_array: np.ndarray,
) -> None:
    n = int(points)
    classes = np.asarray(class_array)
    if classes.ndim != 1 or classes.shape[0] != n:
        # The reader would refuse such a file; never write it.
        raise ValueError(f"オーバーレイのクラス配列が点数と合わない: 形状 {classes.shape}, 点数 {n}")
    header = {"points": n, "op": op, "params": params, "classes": classes_hist, "nodes": node_slices}
    try:
        # Strict JSON: the page reads this header with a parser that knows no NaN or Infinity.
        text = json.dumps(header, ensure_ascii=False, separators=(", ", ": "), allow_nan=False).encode("utf-8")
    except ValueError:
        raise ValueError("オーバーレイのヘッダーに JSON にできない数値（NaN か無限大）がある") from None
    body = np.ascontiguousarray(classes, dtype=np.uint8)
    with safe_files.replacing(path, os.fspath(path) + ".tmp") as f:
        f.write(OVERLAY_MAGIC + _U32.pack(OVERLAY_VERSION) + _U32.pack(len(text)) + text)
        f.write(memoryview(body))


def _read_exact(f, n: int) -> bytes:
    data = f.read(n)
    if len(data) != n:
        raise ValueError("オーバーレイファイルが途中で切れている")
    return data


def read_overlay(path: str) -> dict[str, Any]:
    with failure_texts.concerning(path, failure_texts.OVERLAY):
        with open_regular(path) as f:
            if f.read(4) != OVERLAY_MAGIC:
                raise ValueError("不正なオーバーレイファイル（magic不一致）")
            (version,) = _U32.unpack(_read_exact(f, 4))
            if version != OVERLAY_VERSION:
                raise ValueError(f"未対応のオーバーレイバージョン: {version}")
            (hlen,) = _U32.unpack(_read_exact(f, 4))
            header = json.loads(_read_exact(f, hlen).decode("utf-8"))
            if not isinstance(header, dict):
                raise ValueError("オーバーレイのヘッダーが JSON オブジェクトではない")
            array = np.frombuffer(f.read(), dtype=np.uint8)
        if array.size != header["points"]:
            raise ValueError("オーバーレイファイルが途中で切れているか、ヘッダーの点数と中身が合いません")
    header["array"] = array
    return header

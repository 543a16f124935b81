"""Reading the points to segment, with the classes the user sees: the overlay's (or the
file's), then the edit groups not yet baked, in one streaming pass in file point order."""

from typing import Any, BinaryIO

import failure_texts
import laspy
import numpy as np
import safe_files
import tavrel
from pointstages import StageError
from pointstages.las.file import open_checked


def _open_checked(path: str) -> BinaryIO:
    """The file at `path` open once its counts and lengths are held against the file (a lying
    header would size the arrays below before a point is read); FIFOs, devices and folders are
    refused at once."""
    try:
        return open_checked(path)
    except safe_files.NotRegularFile:
        raise ValueError(f"通常のファイルではありません: {path}") from None
    except StageError as e:
        raise ValueError(str(e)) from None


def read_points(in_path: str, overlay_in_path: str | None,
                edit: dict[str, Any] | None) -> tuple[np.ndarray, np.ndarray]:
    """(P, C): float32 coordinates relative to the header's minimum corner (n × 3) and the
    effective class of every point (n), in file point order."""
    doc = edit or {}
    groups = doc.get("groups") or []
    origin = doc.get("origin")
    overlay = tavrel.read_overlay(overlay_in_path)["array"] if overlay_in_path else None

    with _open_checked(in_path) as f, laspy.open(f, laz_backend=laspy.LazBackend.LazrsParallel) as reader:
        n = int(reader.header.point_count)
        if overlay is not None and len(overlay) != n:
            raise failure_texts.other_points(overlay_in_path, failure_texts.OVERLAY)
        mins = np.asarray(reader.header.mins, dtype=np.float64)
        P = np.empty((n, 3), dtype=np.float32)
        C = np.empty(n, dtype=np.uint8)
        total = 0
        for chunk in reader.chunk_iterator(tavrel.chunk_size()):
            k = min(len(chunk), n - total)
            if k <= 0:
                break
            xyz = [np.asarray(getattr(chunk, axis), dtype=np.float64)[:k] for axis in ("x", "y", "z")]
            if overlay is not None:
                classes = np.array(overlay[total:total + k], dtype=np.uint8)
            else:
                classes = np.ascontiguousarray(np.asarray(chunk.classification)[:k], dtype=np.uint8)
            if groups:
                intensity = np.asarray(chunk.intensity, dtype=np.float64)[:k]
                tavrel.apply_groups(*xyz, intensity, classes, origin, groups)
            for axis in range(3):
                P[total:total + k, axis] = xyz[axis] - mins[axis]
            C[total:total + k] = classes
            total += k
    if total != n:
        raise failure_texts.cut_or_miscounted(in_path)
    return P, C

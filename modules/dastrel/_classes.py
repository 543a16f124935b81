"""Effective classes: the start class (overlay, else the file's, else 0) after the edit log,
and what the export keeps and counts of them."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import tavrel

DELETE_CLASS: int = tavrel.DELETE_CLASS
DUPLICATE_CLASS: int = tavrel.DUPLICATE_CLASS
# Points per slice in which a whole-file array is edited: four float64 columns of one
# slice (128 MB) are the most the edit ever adds.
CHUNK: int = 4_000_000


def compute_effective_class(
    arr: np.ndarray, origin: Sequence[Any], groups: Sequence[dict] | None, overlay_array: np.ndarray | None, seg: Any = None
) -> np.ndarray:
    """Final class of every point of a structured point array, as a new uint8 array."""
    n = len(arr)
    names = arr.dtype.names or ()
    if overlay_array is not None:
        classes = np.array(overlay_array, dtype=np.uint8)
    elif "Classification" in names:
        classes = np.array(arr["Classification"], dtype=np.uint8)
    else:
        classes = np.zeros(n, dtype=np.uint8)
    if not groups:
        return classes
    has_intensity = "Intensity" in names
    for s in range(0, n, CHUNK):
        e = min(s + CHUNK, n)
        x, y, z = (np.asarray(arr[a][s:e], dtype=np.float64) for a in "XYZ")
        i = np.asarray(arr["Intensity"][s:e], dtype=np.float64) if has_intensity else np.zeros(e - s)
        tavrel.apply_groups(x, y, z, i, classes[s:e], origin, groups, None if seg is None else np.asarray(seg[s:e]))
    return classes


def dropped(classes: np.ndarray) -> np.ndarray:
    """Points whose class marks them deleted or duplicate."""
    return (classes == DELETE_CLASS) | (classes == DUPLICATE_CLASS)


def class_counts(written: np.ndarray) -> np.ndarray:
    """256 bins: points written per class code."""
    return np.bincount(written, minlength=256).astype(np.int64)


def counts_dict(counts: np.ndarray) -> dict[int, int]:
    """Codes with a non-zero count, ascending, as plain ints."""
    return {int(c): int(counts[c]) for c in np.flatnonzero(counts)}


class Tally:
    """Points read, dropped and written per class over the runs of one export."""

    def __init__(self) -> None:
        self.total = 0
        self.dropped = 0
        self.counts = np.zeros(256, dtype=np.int64)

    def add(self, classes: np.ndarray, keep: np.ndarray | None) -> np.ndarray:
        """Count one run (keep None: every point written); returns the classes written."""
        kept = classes if keep is None else classes[keep]
        self.total += len(classes)
        self.dropped += len(classes) - len(kept)
        self.counts += class_counts(kept)
        return kept

    @property
    def written(self) -> int:
        return self.total - self.dropped

    def result(self) -> tuple[int, int, int, dict[int, int]]:
        """The route result: (total, kept, n_del, classes)."""
        return self.total, self.written, self.dropped, counts_dict(self.counts)

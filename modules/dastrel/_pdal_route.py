"""COPC export when LV_COPC_PDAL is set: the whole input in one point array, its effective
classes, and the stage layer's writer fed with the points kept."""
from __future__ import annotations

import shutil
from collections.abc import Sequence
from typing import Any

import numpy as np
import safe_files
import tavrel

from ._classes import class_counts, compute_effective_class, counts_dict, dropped
from ._errors import OverlayOfOtherPoints
from ._files import claim_tmp, drop, staged


def export_pdal(
    in_path: str, out_path: str, fmt: str, origin: Sequence[Any], groups: Sequence[dict] | None,
    overlay_array: np.ndarray | None, keep_deleted: bool, seg_path: str | None,
) -> tuple[int, int, int, dict[int, int]]:
    """(total, kept, deleted, classes), the output whole in its temporary (`staged`); nothing
    is written when no point is left."""
    arr, meta = tavrel.read_with_meta(in_path)
    total = len(arr)
    if overlay_array is not None and len(overlay_array) != total:
        raise OverlayOfOtherPoints()
    seg = tavrel.load_seg_for({"groups": groups, "seg": seg_path}, total)
    classes = compute_effective_class(arr, origin, groups, overlay_array, seg)
    if "Classification" in (arr.dtype.names or ()):
        arr["Classification"] = classes
    mask = dropped(classes)
    deleted = int(np.count_nonzero(mask))
    kept = total if keep_deleted else total - deleted
    if kept == 0:
        return total, 0, deleted, {}
    counts = class_counts(classes if keep_deleted else classes[~mask])
    tmp = tavrel.pdal_out_tmp(out_path)
    try:
        safe_files.claim(tmp)
        out = arr if keep_deleted else arr[~mask]
        writer = tavrel.make_writer(tmp, meta, fmt, "Red" in (arr.dtype.names or ()))
        writer.pipeline(out).execute()
        if tmp != staged(out_path):
            shutil.copyfile(tmp, claim_tmp(out_path))
            drop(tmp, out_path)
    except BaseException:
        drop(tmp, out_path)
        raise
    return total, kept, deleted, counts_dict(counts)

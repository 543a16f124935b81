"""Baking: the classes the user sees (file or overlay-in classes, then the edit groups)
written as a fresh overlay, streaming the file chunk by chunk."""
from __future__ import annotations

from typing import Any

import failure_texts
import numpy as np

import tavrel

from ._input import write_class_overlay
from ._result import failed, overlay_success

BAKE_OVERLAY_ONLY: str = "bake は --overlay-out 専用です（COPC は書き直さない）"


def _bake_classes(in_path: str, edit: dict[str, Any] | None, overlay_in_path: str | None,
                  groups: list[Any], origin: Any, chunk: int) -> tuple[np.ndarray, list[Any]]:
    import laspy

    from pointstages.las.file import open_checked

    # A COPC file whose nodes hold its header's count, checked before laspy reads it and the
    # output array is sized by that count.
    slices = tavrel.copc_node_slices(in_path)
    ov = tavrel.read_overlay(overlay_in_path)["array"] if overlay_in_path else None
    kern = tavrel._kernel() if groups else False
    plan = tavrel.plan_groups(groups, kern) if kern else None
    nth = tavrel._nthreads()
    with laspy.open(in_path) as reader:
        n_total = int(reader.header.point_count)
        if ov is not None and len(ov) != n_total:
            raise failure_texts.other_points(overlay_in_path, failure_texts.OVERLAY)
        # laspy reads by the header: a zero scale would put every point of a lasso at the offset.
        open_checked(in_path).close()
        seg = tavrel.load_seg_for(edit, n_total)
        scales = tuple(float(s) for s in reader.header.scales)
        offsets = tuple(float(o) for o in reader.header.offsets)
        cls_out = np.empty(n_total, dtype=np.uint8)
        o = 0
        for pts in reader.chunk_iterator(chunk):
            m = len(pts)
            if o + m > n_total:
                raise failure_texts.cut_or_miscounted(in_path)
            if ov is not None:
                c = np.array(ov[o:o + m], dtype=np.uint8)
            else:
                c = np.ascontiguousarray(pts.classification, dtype=np.uint8)
            if groups:
                labels = None if seg is None else np.asarray(seg[o:o + m])
                if kern:
                    xr = np.ascontiguousarray(pts.X, dtype=np.int32)
                    yr = np.ascontiguousarray(pts.Y, dtype=np.int32)
                    zr = np.ascontiguousarray(pts.Z, dtype=np.int32)
                    iu = np.ascontiguousarray(pts.intensity, dtype=np.uint16)
                    tavrel.apply_plan_raw(plan, kern, xr, yr, zr, scales, offsets, iu, c, origin, nth, labels)
                else:
                    tavrel.apply_groups(np.asarray(pts.x, dtype=np.float64), np.asarray(pts.y, dtype=np.float64),
                                        np.asarray(pts.z, dtype=np.float64),
                                        np.asarray(pts.intensity, dtype=np.float64), c, origin, groups, labels)
            cls_out[o:o + m] = c
            o += m
        if o != n_total:
            raise failure_texts.cut_or_miscounted(in_path)
    return cls_out, slices


def run_bake(in_path: str, out_path: str, edit: dict[str, Any] | None, overlay_out: bool,
             overlay_in_path: str | None, t0: float) -> int:
    if not overlay_out:
        raise ValueError(BAKE_OVERLAY_ONLY)
    doc = edit if edit is not None else {}
    groups = doc.get("groups") or []
    origin = doc.get("origin")
    chunk = tavrel.chunk_size()
    try:
        cls_out, slices = _bake_classes(in_path, edit, overlay_in_path, groups, origin, chunk)
        hist = write_class_overlay(in_path, out_path, "bake", {}, cls_out, slices)
    except Exception as e:
        return failed(out_path + ".tmp", e)
    return overlay_success(out_path, len(cls_out), hist, t0)

"""Input classes of the whole-file array route (overlay-in, then the edit groups) and its
overlay output."""
from __future__ import annotations

from typing import Any

import failure_texts
import numpy as np

import tavrel

from . import _constants
from ._result import histogram

REORDER_FAILED: str = "GpsTime による並び戻しに失敗（点数不一致 or ID重複）。フィルタが点を増減させた可能性がある"


def overlay_classes(overlay_in_path: str, n_total: int) -> np.ndarray:
    ov = tavrel.read_overlay(overlay_in_path)
    if int(ov["points"]) != int(n_total):
        raise failure_texts.other_points(overlay_in_path, failure_texts.OVERLAY)
    return ov["array"]


def bake_edits(arr: np.ndarray, edit: dict[str, Any]) -> None:
    origin = edit["origin"]
    groups = edit.get("groups") or []
    if not groups:
        return
    names = arr.dtype.names or ()
    x = np.asarray(arr["X"], dtype=np.float64).copy()
    y = np.asarray(arr["Y"], dtype=np.float64).copy()
    z = np.asarray(arr["Z"], dtype=np.float64).copy()
    i = arr["Intensity"].astype(np.float64) if "Intensity" in names else np.zeros(len(arr), dtype=np.float64)
    seg = tavrel.load_seg_for(edit, len(arr))
    tavrel.apply_groups(x, y, z, i, arr["Classification"], origin, groups, seg)


def compose_input_classification(arr: np.ndarray, overlay_in_path: str | None, edit: dict[str, Any] | None,
                                 n_total: int) -> None:
    if overlay_in_path:
        arr["Classification"] = overlay_classes(overlay_in_path, n_total)
    if edit is not None:
        bake_edits(arr, edit)


def _in_input_order(ids: np.ndarray) -> bool:
    """Whether the row ids (GpsTime) are exactly 0..n-1 in order, as most stages leave them."""
    block = _constants.BLOCK_ROWS
    return all((ids[lo:lo + block] == np.arange(lo, min(lo + block, ids.size), dtype=np.float64)).all()
               for lo in range(0, ids.size, block))


def _ids(out: np.ndarray, n: int, message: str) -> np.ndarray | None:
    """The input row of every output row, carried in GpsTime, or None when the rows came back in
    their order; refuses rows that are not exactly a permutation of 0..n-1."""
    if out.size == n and _in_input_order(out["GpsTime"]):
        return None
    ids = out["GpsTime"].astype(np.int64)
    if ids.size != n or not ((ids >= 0) & (ids < n)).all():
        raise RuntimeError(message)
    seen = np.zeros(n, dtype=bool)
    seen[ids] = True
    if not seen.all():
        raise RuntimeError(message)
    return ids


def classes_by_id(out: np.ndarray, n: int, message: str) -> np.ndarray:
    """The output rows' classes put back at their input rows."""
    ids = _ids(out, n, message)
    if ids is None:
        return out["Classification"].astype(np.uint8)
    cls = np.empty(n, dtype=np.uint8)
    cls[ids] = out["Classification"].astype(np.uint8)
    return cls


def rows_by_id(out: np.ndarray, n: int, message: str) -> np.ndarray | slice:
    """What puts the output rows back at their input rows: out[rows_by_id(...)] is in input order."""
    ids = _ids(out, n, message)
    if ids is None:
        return slice(None)
    order = np.empty(n, dtype=np.int64)
    order[ids] = np.arange(n)
    return order


def run_stages(arr: np.ndarray, stages: list[Any]) -> np.ndarray:
    from pointstages import Pipeline

    # The array is the run's own: the stages change it where it is.
    p = Pipeline(arrays=[arr], in_place=True)
    for stage in stages:
        p = p | stage
    p.execute()
    return p.arrays[0]


def write_class_overlay(in_path: str, out_path: str, op: str, params: Any, cls: np.ndarray,
                        slices: list[Any] | None = None) -> dict[str, int]:
    """The overlay of `cls` for the COPC file `in_path`, with its node slices and histogram,
    written through out_path + ".tmp" and one rename; returns the histogram."""
    if slices is None:
        slices = tavrel.hierarchy_node_slices(in_path, len(cls))
    hist = histogram(cls)
    tavrel.write_overlay(out_path, len(cls), op, params, hist, slices, cls)
    return hist


def write_overlay_output(in_path: str, out_tmp: str, op: str, params: Any, arr: np.ndarray,
                         stages: list[Any], n_total: int, slices: list[Any]) -> dict[str, int]:
    """The overlay of the classes `stages` give the points of the COPC file `in_path` (formats
    6-8, which all carry the GpsTime that takes each row's id through the stages)."""
    arr["GpsTime"] = np.arange(n_total, dtype=np.float64)
    cls = classes_by_id(run_stages(arr, stages), n_total, REORDER_FAILED)
    return write_class_overlay(in_path, out_tmp, op, params, cls, slices)

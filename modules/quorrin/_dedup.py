"""Duplicate thinning: one point kept per voxel, the others marked DUPLICATE_CLASS; tiled
on a grid of the voxel edge (no voxel straddles two tiles), or over the whole file."""
from __future__ import annotations

import math
from typing import Any

import numpy as np

import corvath
import heskin
import tavrel

from ._args import MSG_NOT_POSITIVE, MSG_TOO_SMALL, number, refused
from ._input import compose_input_classification, write_class_overlay
from ._result import failed, histogram, overlay_success, print_result, seconds_since
from ._tiled import classify_tiled, make_compose
from . import _constants

VOXEL_DEFAULT: float = 0.01


def voxel_of(params: dict[str, Any]) -> float:
    return number(params, "voxel") if params.get("voxel") else VOXEL_DEFAULT


def check_voxel(params: dict[str, Any], voxel: float, layout: dict[str, Any]) -> None:
    """Refuses an edge that is not a positive number, or whose voxel keys would not fit 64 bits
    over the file's box."""
    given = {"voxel": params.get("voxel", voxel)}
    if not (math.isfinite(voxel) and voxel > 0):
        raise refused(MSG_NOT_POSITIVE, given, "voxel")
    box = corvath.bbox3_from_layout(layout)
    try:
        corvath.check_quantum(voxel, *box)
    except ValueError:
        if not all(math.isfinite(v) for v in box):
            raise  # the header's bounds, not the edge
        raise refused(MSG_TOO_SMALL, given, "voxel") from None


def _tiled(in_path: str, out_path: str, params: dict[str, Any], voxel: float, edit: dict[str, Any] | None,
           overlay_in_path: str | None, layout: dict[str, Any], slices: list[Any]) -> tuple[int, dict[str, int], int]:
    n_total = int(layout["n_points"])
    compose = make_compose(overlay_in_path, edit, n_total)
    counter = {"dup": 0}

    def per_tile(x: np.ndarray, y: np.ndarray, z: np.ndarray, rec: np.ndarray, info: dict[str, Any]) -> np.ndarray:
        c = rec["cls"].copy()
        counter["dup"] += int(tavrel.dedup_classify(x, y, z, c, voxel))
        return c

    cls, _grid = classify_tiled(in_path, out_path, q=voxel, buffer=0.0, compose=compose, per_tile=per_tile)
    return n_total, write_class_overlay(in_path, out_path, "dedup", params, cls, slices), counter["dup"]


def run_dedup(in_path: str, out_path: str, params: dict[str, Any], edit: dict[str, Any] | None,
              overlay_out: bool, overlay_in_path: str | None, t0: float) -> int:
    # An overlay is written beside its target by tavrel.write_overlay; only a COPC output
    # needs the writer's temporary path.
    out_tmp = out_path + ".tmp" if overlay_out else tavrel.pdal_out_tmp(out_path)
    voxel = voxel_of(params)
    tiled = overlay_out and _constants.TILES_ON
    try:
        # A COPC file, its LAZ record held to the rule of every reader of one, before the whole
        # file's array route reads it through another decoder.
        slices = tavrel.copc_node_slices(in_path)
        layout = heskin.read_layout(in_path)
        check_voxel(params, voxel, layout)
        if tiled:
            n, hist, dup = _tiled(in_path, out_path, params, voxel, edit, overlay_in_path, layout, slices)
            return overlay_success(out_path, n, hist, t0, duplicates=dup)
        arr, meta = tavrel.read_with_meta(in_path)
        n = len(arr)
        compose_input_classification(arr, overlay_in_path, edit, n)
        dup = int(tavrel.dedup_classify(arr["X"], arr["Y"], arr["Z"], arr["Classification"], voxel))
        if overlay_out:
            hist = write_class_overlay(in_path, out_path, "dedup", params, arr["Classification"], slices)
        else:
            from pointstages import Pipeline

            p = Pipeline(arrays=[arr]) | tavrel.make_writer(out_tmp, meta)
            del arr
            n = p.execute()
            hist = histogram(p.arrays[0]["Classification"])
            tavrel.finalize_pdal_out_tmp(out_tmp, out_path)
    except Exception as e:
        return failed(out_tmp, e)
    result: dict[str, Any] = {"ok": True, "output": out_path, "points": int(n), "classes": hist,
                              "duplicates": dup, "seconds": seconds_since(t0)}
    if overlay_out:
        result["overlay"] = True
    print_result(result)
    return 0

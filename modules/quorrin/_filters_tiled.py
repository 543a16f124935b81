"""Tiled noise removal and ground extraction: noise removal runs its stage list region by region
(a tile and its buffer of one radius, so that each tile comes out as in the whole file) with its
sentinel points; ground extraction builds the filter's surface over the whole file
(_ground_tiled)."""
from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

import corvath
import heskin

from ._args import number
from ._constants import GROUND_CSF_BUFFER_CELLS, GROUND_SMRF_REACH_WINDOWS, GROUND_WINDOW_DEFAULT
from ._errors import ParamError
from ._ground_tiled import classify_ground_tiled
from ._input import write_class_overlay
from ._result import failed, overlay_success
from ._stages import denoise_values, method_of
from ._tile_runs import ror_sentinels, run_stages_on_points
from ._tiled import PerTile, classify_tiled, make_compose


def _value_or_default(params: dict[str, Any], key: str, default: float) -> float:
    return number(params, key) if params.get(key) else default


def ground_tiling(params: dict[str, Any]) -> tuple[float, float]:
    """(grid step, reach): the cloth resolution or SMRF cell, and the buffer of the regions that
    serve a surface too large for one piece (_ground_tiled): for SMRF its opening (eroded, then
    dilated, by up to the window) and the surface filled under the objects it finds (a window
    from their edge, where objects are what they should be); for the cloth, its reach on most
    ground."""
    if method_of(params) == "csf":
        q = _value_or_default(params, "resolution", 1.0)
        return q, max(GROUND_CSF_BUFFER_CELLS * q, GROUND_WINDOW_DEFAULT)
    window = _value_or_default(params, "window", GROUND_WINDOW_DEFAULT)
    return _value_or_default(params, "cell", 1.0), GROUND_SMRF_REACH_WINDOWS * window


def denoise_per_tile(stages: list[Any], radius: float, min_k: int) -> PerTile:
    def per_tile(x: np.ndarray, y: np.ndarray, z: np.ndarray, rec: np.ndarray, info: dict[str, Any]) -> np.ndarray:
        # The tile array takes its own copy of the classes: the stages never see rec.
        return run_stages_on_points(x, y, z, rec["cls"], stages, ror_sentinels(x, y, radius, min_k))

    return per_tile


# compose -> the class of every point in file point order
Classify = Callable[[corvath.Compose | None], np.ndarray]


def _quantum(q: float, layout: dict[str, Any]) -> float:
    try:
        return corvath.check_quantum(q, *corvath.bbox_from_layout(layout))
    except ValueError as e:
        raise ParamError(str(e)) from None


def _run_tiled(op: str, in_path: str, out_path: str, params: dict[str, Any], edit: dict[str, Any] | None,
               overlay_in_path: str | None, t0: float, tiling: Callable[[dict[str, Any]], Classify]) -> int:
    """`tiling(layout)` reads the run's values inside the guarded block, so that a refused one
    ends in a failure line, and gives the classification of the run."""
    try:
        layout = heskin.read_layout(in_path)
        n_total = int(layout["n_points"])
        compose = make_compose(overlay_in_path, edit, n_total)
        cls_out = tiling(layout)(compose)
        hist = write_class_overlay(in_path, out_path, op, params, cls_out)
    except Exception as e:
        return failed(out_path + ".tmp", e)
    return overlay_success(out_path, n_total, hist, t0)


def run_denoise_tiled(in_path: str, out_path: str, params: dict[str, Any], stages: list[Any],
                      edit: dict[str, Any] | None, overlay_in_path: str | None, t0: float) -> int:
    def tiling(layout: dict[str, Any]) -> Classify:
        radius, min_k = denoise_values(params)
        # The stages' own refusals first: the sentinels are sized by min_k.
        for stage in stages:
            stage.prepare()
        q = _quantum(1.0, layout)
        per_tile = denoise_per_tile(stages, radius, min_k)
        return lambda compose: classify_tiled(in_path, out_path, q=q, buffer=radius, compose=compose,
                                              per_tile=per_tile)[0]

    return _run_tiled("denoise", in_path, out_path, params, edit, overlay_in_path, t0, tiling)


def run_ground_tiled(in_path: str, out_path: str, params: dict[str, Any], stages: list[Any],
                     edit: dict[str, Any] | None, overlay_in_path: str | None, t0: float) -> int:
    def tiling(layout: dict[str, Any]) -> Classify:
        q, reach = ground_tiling(params)
        q = _quantum(q, layout)
        return lambda compose: classify_ground_tiled(in_path, out_path, q, compose, stages, reach)

    return _run_tiled("ground", in_path, out_path, params, edit, overlay_in_path, t0, tiling)

"""Tiled noise removal and ground extraction: the operation's stage list run region by
region (a tile and its buffer), with the extra points of each operation."""
from __future__ import annotations

from typing import Any

import numpy as np

import corvath
import heskin

from . import _constants
from ._constants import GROUND_CSF_BUFFER_CELLS, GROUND_WINDOW_DEFAULT
from ._errors import ParamError
from ._input import write_class_overlay
from ._result import failed, overlay_success
from ._stages import denoise_values, method_of
from ._tile_runs import align_point, ror_sentinels, run_stages_on_points
from ._tiled import PerTile, classify_tiled, make_compose


def _value_or_default(params: dict[str, Any], key: str, default: float) -> float:
    v = params.get(key)
    return float(v) if v else default


def ground_tiling(params: dict[str, Any]) -> tuple[float, float]:
    """(grid step, buffer): the cloth resolution or SMRF cell, and a buffer wide enough for
    the filter's window."""
    if method_of(params) == "csf":
        q = _value_or_default(params, "resolution", 1.0)
        return q, max(GROUND_CSF_BUFFER_CELLS * q, GROUND_WINDOW_DEFAULT)
    return _value_or_default(params, "cell", 1.0), _value_or_default(params, "window", GROUND_WINDOW_DEFAULT)


def alignment_step(stages: list[Any], q: float) -> float:
    """The spacing of the grid each region's minimum corner is put on: the ground grid `q`,
    or, when the list has an ELM pass, a multiple of `q` that is also a multiple of ELM's
    cell, so that ELM's cells in a region are the whole file's too (a low point sharing a
    cell with another is left unmarked, and one unmarked low point drags a cloth down)."""
    cells = [float(s.options["cell"]) for s in stages if getattr(s, "NAME", "") == "filters.elm"]
    if not cells:
        return q
    cell = cells[0]
    for small, big in ((q, cell), (cell, q)):
        k = round(big / small)
        if k >= 1 and abs(k * small - big) <= 1e-9 * big:
            return k * small if small == q else q
    return q


def ground_per_tile(stages: list[Any], q: float) -> PerTile:
    def per_tile(x: np.ndarray, y: np.ndarray, z: np.ndarray, rec: np.ndarray, info: dict[str, Any]) -> np.ndarray:
        cls = rec["cls"].copy()
        extras = align_point(x, y, z, q, info["gminx"], info["gminy"]) if _constants.ALIGN_ON else None
        return run_stages_on_points(x, y, z, cls, stages, extras, rec["rn"], rec["nr"])

    return per_tile


def denoise_per_tile(stages: list[Any], radius: float, min_k: int) -> PerTile:
    def per_tile(x: np.ndarray, y: np.ndarray, z: np.ndarray, rec: np.ndarray, info: dict[str, Any]) -> np.ndarray:
        return run_stages_on_points(x, y, z, rec["cls"].copy(), stages, ror_sentinels(x, y, radius, min_k))

    return per_tile


def _run_tiled(op: str, in_path: str, out_path: str, params: dict[str, Any], edit: dict[str, Any] | None,
               overlay_in_path: str | None, t0: float, tiling: Any) -> int:
    """`tiling()` -> (q, buffer, per_tile), read inside the guarded block so that a refused
    value ends in a failure line."""
    try:
        layout = heskin.read_layout(in_path)
        n_total = int(layout["n_points"])
        compose = make_compose(overlay_in_path, edit, n_total)
        q, buffer, per_tile = tiling()
        try:
            corvath.check_quantum(q, *corvath.bbox_from_layout(layout))
        except ValueError as e:
            raise ParamError(str(e)) from None
        cls_out, _grid = classify_tiled(in_path, out_path, q=q, buffer=buffer, compose=compose, per_tile=per_tile)
        hist = write_class_overlay(in_path, out_path, op, params, cls_out)
    except Exception as e:
        return failed(out_path + ".tmp", e)
    return overlay_success(out_path, n_total, hist, t0)


def run_denoise_tiled(in_path: str, out_path: str, params: dict[str, Any], stages: list[Any],
                      edit: dict[str, Any] | None, overlay_in_path: str | None, t0: float) -> int:
    def tiling() -> tuple[float, float, PerTile]:
        radius, min_k = denoise_values(params)
        # The stages' own refusals first: the sentinels are sized by min_k.
        for stage in stages:
            stage.prepare()
        return 1.0, radius, denoise_per_tile(stages, radius, min_k)

    return _run_tiled("denoise", in_path, out_path, params, edit, overlay_in_path, t0, tiling)


def run_ground_tiled(in_path: str, out_path: str, params: dict[str, Any], stages: list[Any],
                     edit: dict[str, Any] | None, overlay_in_path: str | None, t0: float) -> int:
    def tiling() -> tuple[float, float, PerTile]:
        q, buffer = ground_tiling(params)
        return q, buffer, ground_per_tile(stages, alignment_step(stages, q))

    return _run_tiled("ground", in_path, out_path, params, edit, overlay_in_path, t0, tiling)

"""Stage lists of ground extraction and noise removal: save the class, filter, restore
wherever the input class must win, so that only points of class 0 or 1 change. Points the
user already holds for noise (low or high) shape no ground: neither ELM nor the ground
filter sees them, whatever the low-point option says."""
from __future__ import annotations

import math
from typing import Any

from ._args import MSG_NOT_FINITE, number, refused, whole_number
from ._constants import DENOISE_MIN_K, DENOISE_RADIUS, ELM_MARK, HIGH_NOISE_CLASS, NOISE_CLASS

Stage = Any

_SAVE = "Classification=>OrigClass"
_RESTORE = "Classification = OrigClass"
_RESTORE_WHERE = "OrigClass >= 2"
_RESTORE_WHERE_ELM = f"{_RESTORE_WHERE} || Classification == {ELM_MARK}"
_NOT_NOISE = f"OrigClass != {NOISE_CLASS} && OrigClass != {HIGH_NOISE_CLASS}"
_ELM_IGNORE = f"Classification[{ELM_MARK}:{ELM_MARK}]"

_SMRF_KEYS = ("cell", "slope", "window", "threshold")
_CSF_KEYS = ("resolution", "threshold", "hdiff")
# A grid step decides tile edges and filter cells, a window the tiles' buffer: infinity or
# NaN would wreck both (a NaN buffer silently becomes none).
_MUST_BE_FINITE = ("cell", "resolution", "window")
# NaN would switch the height test off; it takes the filter's default instead.
_NAN_MEANS_DEFAULT = ("threshold",)


def method_of(params: dict[str, Any]) -> str:
    return str(params.get("method") or "smrf").lower()


def _float_options(params: dict[str, Any], keys: tuple[str, ...]) -> dict[str, float]:
    out: dict[str, float] = {}
    for key in keys:
        if params.get(key) is None:
            continue
        v = number(params, key)
        if not math.isfinite(v):
            if key in _MUST_BE_FINITE:
                raise refused(MSG_NOT_FINITE, params, key)
            if key in _NAN_MEANS_DEFAULT and math.isnan(v):
                continue
        out[key] = v
    return out


def ground_stages(params: dict[str, Any]) -> list[Stage]:
    from pointstages import Filter

    method = method_of(params)
    elm_on = bool(params.get("elm"))
    pre = [Filter.ferry(dimensions=_SAVE),
           Filter.assign(assignment=["ReturnNumber[0:0]=1", "NumberOfReturns[0:0]=1"])]
    ignore_kw: dict[str, str] = {}
    restore_where = _RESTORE_WHERE
    if elm_on:
        pre.append(Filter.elm(**{"class": ELM_MARK, "where": _NOT_NOISE}))
        ignore_kw = {"ignore": _ELM_IGNORE}
        restore_where = _RESTORE_WHERE_ELM
    if method == "csf":
        kw: dict[str, Any] = _float_options(params, _CSF_KEYS)
        if params.get("rigidness") is not None:
            kw["rigidness"] = whole_number(params, "rigidness")
        unclassify = _NOT_NOISE + (f" && Classification != {ELM_MARK}" if elm_on else "")
        core = [Filter.assign(value="Classification = 1", where=unclassify),
                Filter.csf(**kw, where=_NOT_NOISE, **ignore_kw)]
    else:
        core = [Filter.smrf(**_float_options(params, _SMRF_KEYS), where=_NOT_NOISE, **ignore_kw)]
    return pre + core + [Filter.assign(value=_RESTORE, where=restore_where)]


def denoise_values(params: dict[str, Any]) -> tuple[float, int]:
    """(radius, min_k): present keys are converted even when null, which is refused."""
    radius = number(params, "radius") if "radius" in params else DENOISE_RADIUS
    min_k = whole_number(params, "min_k") if "min_k" in params else DENOISE_MIN_K
    if not math.isfinite(radius):
        # NaN finds no neighbour: every unclassified point would become noise.
        raise refused(MSG_NOT_FINITE, params, "radius")
    return radius, min_k


def op_filters(op: str, params: dict[str, Any]) -> list[Stage] | None:
    if op == "ground":
        return ground_stages(params)
    if op == "denoise":
        from pointstages import Filter

        radius, min_k = denoise_values(params)
        return [Filter.ferry(dimensions=_SAVE),
                Filter.outlier(method="radius", radius=radius, min_k=min_k),
                Filter.assign(value=_RESTORE, where="OrigClass >= 2")]
    return None

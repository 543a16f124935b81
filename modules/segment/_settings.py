"""The module's constants and the effective parameters and settings of a run."""

import math
from typing import Any

from tavrel import SEG_NONE

from . import _core

DEM_CELL: float = _core.DEM_CELL
TRUNK_Z: tuple[float, float] = _core.TRUNK_Z
TRUNK_MAX_W: float = _core.TRUNK_MAX_W
TRUNK_UP_Z: tuple[float, float] = _core.TRUNK_UP_Z
LOW_Z: float = _core.LOW_Z
FOOT_PAD: float = _core.FOOT_PAD
SKIP_CLASSES: tuple[int, ...] = _core.SKIP_CLASSES
NONE: int = SEG_NONE

SENSORS: dict[str, float] = {"slam": 0.1, "uav": 0.25}
GRAINS: dict[str, tuple[float, float]] = {"coarse": (3.0, 12.0), "normal": (1.5, 6.0), "fine": (0.75, 3.0)}
DEFAULTS: dict[str, Any] = {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}

HAG_MIN: float = 0.02
HAG_MAX: float = 2.0


def _hag(value: Any) -> float:
    """A number or numeric text as a float; anything else, and NaN, is the default."""
    try:
        hag = float(value)
    except (TypeError, ValueError):
        return DEFAULTS["hagMin"]
    return DEFAULTS["hagMin"] if math.isnan(hag) else hag


def settings(params: dict[str, Any] | None) -> tuple[dict[str, Any], dict[str, Any]]:
    """(effective parameters, derived settings) for a parameter object; unknown keys are ignored."""
    chosen = dict(DEFAULTS)
    for key in DEFAULTS:
        if params and key in params:
            chosen[key] = params[key]
    hag = _hag(chosen["hagMin"])
    if HAG_MIN > hag:
        hag = HAG_MIN
    if HAG_MAX < hag:
        hag = HAG_MAX
    chosen["hagMin"] = hag
    if not isinstance(chosen["sensor"], str) or chosen["sensor"] not in SENSORS:
        chosen["sensor"] = DEFAULTS["sensor"]
    if not isinstance(chosen["grain"], str) or chosen["grain"] not in GRAINS:
        chosen["grain"] = DEFAULTS["grain"]

    voxel = SENSORS[chosen["sensor"]]
    band, cap = GRAINS[chosen["grain"]]
    k = (0.1 / voxel) ** 2
    derived = {
        "V": voxel,
        "hag": hag,
        # round() takes halves to the even neighbour.
        "band_hops": max(2, round(band / voxel)),
        "min_piece": max(3, round((200 * k) * (band / 1.5) ** 2)),
        "trunk_min": max(5, round(60 * k)),
        "cap": cap,
    }
    return chosen, derived

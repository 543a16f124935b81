"""Per-block culling: the kernel runs on each block only the ops a lasso can reach there.

Points are cut into blocks of `CULL_BLOCK` consecutive points. The kernel bounds
each block while it reads its points, projects the box through every op's camera
and skips, on that block, an add/sub lasso op whose rectangle or depth band the
projected box misses, all in the one parallel pass that evaluates the rest.
Culling never changes a class: invert/all ops, ops without a polygon, blocks
touching the eye plane and blocks with non-finite bounds or projections keep every op.
"""

import os
from typing import Any

_CULL_BLOCK_DEFAULT = 16384


def _parse_cull_block(text: str | None) -> int:
    """A positive decimal integer, else the default: a bad setting must not break the import."""
    try:
        value = int(text) if text is not None else _CULL_BLOCK_DEFAULT
    except ValueError:
        return _CULL_BLOCK_DEFAULT
    return value if value >= 1 else _CULL_BLOCK_DEFAULT


CULL_BLOCK = _parse_cull_block(os.environ.get("LV_CULL_BLOCK"))

# {"block": points per culled block}, fixed when a kernel step is prepared.
CullPrep = dict[str, Any]
FlatGroups = dict[str, Any]


def cull_enabled() -> bool:
    return os.environ.get("LV_CULL", "1") != "0"


def prep_cull(flat: FlatGroups | None) -> CullPrep | None:
    """How the kernel culls this step, or None: no ops, or culling switched off."""
    if not flat:
        return None
    if flat["nops"] == 0:
        return None
    if not cull_enabled():
        return None
    return {"block": CULL_BLOCK}

"""Per-block culling: the kernel runs on each block only the ops a lasso can reach there.

Points are cut into blocks of `CULL_BLOCK` consecutive points; each block's box (in
the kernel's origin-relative frame, read by the kernel on all threads) is projected
through every op's camera, and an add/sub lasso op whose rectangle or depth band the
projected box misses is flagged off for that block. The flags go to the kernel with
the points in one call: it skips the flagged-off ops and the blocks left without
any. Culling never changes a class: invert/all ops, ops without a polygon, blocks
touching the eye plane and blocks with non-finite bounds or projections keep every op.
"""

import os
from typing import Any, Sequence

import numpy as np

_CULL_BLOCK_DEFAULT = 16384


def _parse_cull_block(text: str | None) -> int:
    """A positive decimal integer, else the default: a bad setting must not break the import."""
    try:
        value = int(text) if text is not None else _CULL_BLOCK_DEFAULT
    except ValueError:
        return _CULL_BLOCK_DEFAULT
    return value if value >= 1 else _CULL_BLOCK_DEFAULT


CULL_BLOCK = _parse_cull_block(os.environ.get("LV_CULL_BLOCK"))
_CULL_MARGIN = 1.0
# Blocks decided per numpy pass: bounds the corner arrays (blocks x ops x 8) at large op counts.
_CULL_BATCH = 1024

# o_type codes of the ops a lasso bounds: "add" (and unknown kinds) and "sub".
_LASSO_TYPES = (0, 1)

CullPrep = dict[str, Any]
FlatGroups = dict[str, Any]


def cull_enabled() -> bool:
    return os.environ.get("LV_CULL", "1") != "0"


def prep_cull(flat: FlatGroups | None) -> CullPrep | None:
    """Per-op camera coefficients as (nops,1,1) columns, ready to broadcast over corners."""
    if not flat:
        return None
    if flat["nops"] == 0:
        return None
    if not cull_enabled():
        return None
    nops = int(flat["nops"])

    def coeffs(key: str, r: int) -> tuple[np.ndarray, ...]:
        """Matrix row r as four (nops,1,1) columns: elements r, r+4, r+8, r+12 of each op."""
        m = flat[key][:nops]
        return tuple(np.ascontiguousarray(m[:, r + 4 * c], dtype=np.float64).reshape(nops, 1, 1) for c in range(4))

    def column(values: np.ndarray, dtype: type = np.float64) -> np.ndarray:
        return np.asarray(values[:nops]).astype(dtype).reshape(nops, 1)

    bb = flat["o_bb"]
    # invert/all ignore their polygon in the evaluator, so for them it bounds nothing.
    lasso_op = np.isin(flat["o_type"][:nops], _LASSO_TYPES).reshape(nops, 1)
    return {
        "vx": coeffs("o_view", 0),
        "vy": coeffs("o_view", 1),
        "vz": coeffs("o_view", 2),
        "cx": coeffs("o_proj", 0),
        "cy": coeffs("o_proj", 1),
        "cw": coeffs("o_proj", 3),
        "w": column(flat["o_w"]).reshape(nops, 1, 1),
        "h": column(flat["o_h"]).reshape(nops, 1, 1),
        "bbx0": column(bb[:, 0]),
        "bbx1": column(bb[:, 1]),
        "bby0": column(bb[:, 2]),
        "bby1": column(bb[:, 3]),
        "hasnear": column(flat["o_hasnear"], bool),
        "near": column(flat["o_near"]),
        "hasfar": column(flat["o_hasfar"], bool),
        "far": column(flat["o_far"]),
        "cullable": (column(flat["o_pn"], np.int64) > 0) & lasso_op,
    }


def frame_bounds_f64(lo: np.ndarray, hi: np.ndarray, origin: Sequence[float]) -> tuple[np.ndarray, np.ndarray]:
    """Block bounds of real coordinates (blocks x 3) in the kernel's origin-relative frame."""
    g = np.asarray(origin, dtype=np.float64)
    return lo - g, hi - g


def frame_bounds_raw(
    lo: np.ndarray, hi: np.ndarray, scale: Sequence[float], offset: Sequence[float], origin: Sequence[float]
) -> tuple[np.ndarray, np.ndarray]:
    """Block bounds of record coordinates (blocks x 3) by the kernel's own conversion,
    (raw * scale + offset) - origin; a negative scale swaps the ends."""
    s, o, g = (np.asarray(v, dtype=np.float64) for v in (scale, offset, origin))
    A = lo * s + o - g
    B = hi * s + o - g
    return np.minimum(A, B), np.maximum(A, B)


def cull_matrix(prep: CullPrep, lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
    """keep[b, j]: op j must run on block b (shape blocks x nops)."""
    k = np.arange(8)
    X = np.where(k & 1, hi[:, 0:1], lo[:, 0:1])
    Y = np.where(k & 2, hi[:, 1:2], lo[:, 1:2])
    Z = np.where(k & 4, hi[:, 2:3], lo[:, 2:3])

    def affine(c: tuple[np.ndarray, ...], x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
        return c[0] * x + c[1] * y + c[2] * z + c[3]

    # Non-finite bounds, matrices and corners on the eye plane raise no warning here.
    with np.errstate(all="ignore"):
        vx = affine(prep["vx"], X, Y, Z)
        vy = affine(prep["vy"], X, Y, Z)
        vz = affine(prep["vz"], X, Y, Z)
        cw = affine(prep["cw"], vx, vy, vz)
        sx = (affine(prep["cx"], vx, vy, vz) / cw * 0.5 + 0.5) * prep["w"]
        sy = (1.0 - (affine(prep["cy"], vx, vy, vz) / cw * 0.5 + 0.5)) * prep["h"]
        depth = -vz
        behind = (cw <= 0.0).any(axis=2)
        # A NaN or infinite corner bounds nothing: such a block keeps every op.
        unbounded = ~(np.isfinite(sx) & np.isfinite(sy) & np.isfinite(depth)).all(axis=2)
        unbounded |= ~(np.isfinite(lo).all(axis=1) & np.isfinite(hi).all(axis=1))[None, :]
        sx = np.where(np.isfinite(sx), sx, 0.0)
        sy = np.where(np.isfinite(sy), sy, 0.0)
        M = _CULL_MARGIN
        miss = (sx.max(axis=2) + M < prep["bbx0"]) | (sx.min(axis=2) - M > prep["bbx1"])
        miss |= (sy.max(axis=2) + M < prep["bby0"]) | (sy.min(axis=2) - M > prep["bby1"])
        dmin = depth.min(axis=2)
        dmax = depth.max(axis=2)
        dE = (dmax - dmin) * 1e-6 + 1e-6
        miss |= prep["hasnear"] & (dmax + dE < prep["near"])
        miss |= prep["hasfar"] & (dmin - dE > prep["far"])
    return ~(miss & ~behind & ~unbounded & prep["cullable"]).T


def keep_flags(prep: CullPrep, lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
    """The kernel's flags (uint8, blocks x nops): op j runs on block b unless culled."""
    nb = len(lo)
    keep = np.empty((nb, len(prep["cullable"])), dtype=np.uint8)
    for s0 in range(0, nb, _CULL_BATCH):
        s1 = min(nb, s0 + _CULL_BATCH)
        keep[s0:s1] = cull_matrix(prep, lo[s0:s1], hi[s0:s1])
    return keep

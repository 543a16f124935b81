"""The array replay of an edit log: the reference semantics and the kernel's fallback.

Every sum is formed in the order x term, y term, z term, constant, and the screen
mapping as (c / w * 0.5 + 0.5) * size, so float64 results equal the compiled
kernel's bit for bit.
"""

from typing import Any, Sequence

import numpy as np

from ._groups import MSG_POLYGON_EMPTY, MSG_POLYGON_PAIRS, MSG_SEG_IDS_MISSING, EditGroup, EditOp, group_targets


def _row(m: np.ndarray, r: int, x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
    """Row r of column-major 4x4 matrix m applied to (x, y, z, 1)."""
    return m[r] * x + m[r + 4] * y + m[r + 8] * z + m[r + 12]


def _matrix(values: Sequence[float]) -> np.ndarray:
    return np.asarray(values, dtype=np.float64)


def _polygon(poly: Sequence[Sequence[float]]) -> np.ndarray:
    verts = np.asarray(poly, dtype=np.float64)
    if verts.size == 0:
        return verts.reshape(0, 2)
    if verts.ndim != 2 or verts.shape[1] != 2:
        raise ValueError(MSG_POLYGON_PAIRS)
    return verts


def point_in_poly(px: np.ndarray, py: np.ndarray, poly: Sequence[Sequence[float]]) -> np.ndarray:
    """Even-odd rule with a half-open vertical span per edge; loops over vertices only."""
    verts = _polygon(poly)
    inside = np.zeros(len(px), dtype=bool)
    k = len(verts)
    j = k - 1
    for i in range(k):
        xi, yi = verts[i]
        xj, yj = verts[j]
        crosses = (yi > py) != (yj > py)
        den = yj - yi
        if den == 0.0:
            den = 1e-12
        xint = (xj - xi) * (py - yi) / den + xi
        inside ^= crosses & (px < xint)
        j = i
    return inside


def clip_inside(clip: Sequence[float], x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
    m = _matrix(clip)
    inside = np.abs(_row(m, 0, x, y, z)) <= 0.5
    inside &= np.abs(_row(m, 1, x, y, z)) <= 0.5
    inside &= np.abs(_row(m, 2, x, y, z)) <= 0.5
    return inside


def _relative(X: Any, Y: Any, Z: Any, origin: Sequence[float]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    ox, oy, oz = origin
    return (
        np.asarray(X, dtype=np.float64) - float(ox),
        np.asarray(Y, dtype=np.float64) - float(oy),
        np.asarray(Z, dtype=np.float64) - float(oz),
    )


def geom_mask(X: Any, Y: Any, Z: Any, I: Any, origin: Sequence[float], op: EditOp) -> np.ndarray:
    """Points that one lasso operation's shape contains (clip box included, exclusions not)."""
    x, y, z = _relative(X, Y, Z, origin)
    V = _matrix(op["view"])
    P = _matrix(op["proj"])
    width = float(op["width"])
    height = float(op["height"])
    poly = _polygon(op["polygon"])

    vx = _row(V, 0, x, y, z)
    vy = _row(V, 1, x, y, z)
    vz = _row(V, 2, x, y, z)
    cx = _row(P, 0, vx, vy, vz)
    cy = _row(P, 1, vx, vy, vz)
    cw = _row(P, 3, vx, vy, vz)
    depth = -vz
    w = np.where(cw == 0.0, 1e-9, cw)
    sx = (cx / w * 0.5 + 0.5) * width
    sy = (1.0 - (cy / w * 0.5 + 0.5)) * height

    if len(poly) == 0:
        raise ValueError(MSG_POLYGON_EMPTY)
    minx, miny = poly.min(axis=0)
    maxx, maxy = poly.max(axis=0)
    cand = (cw > 0.0) & (minx <= sx) & (sx <= maxx) & (miny <= sy) & (sy <= maxy)
    if op.get("bandNear") is not None:
        cand &= depth >= float(op["bandNear"])
    if op.get("bandFar") is not None:
        cand &= depth <= float(op["bandFar"])
    if op.get("intMin") is not None or op.get("intMax") is not None:
        inten = np.asarray(I, dtype=np.float64)
        if op.get("intMin") is not None:
            cand &= inten >= float(op["intMin"])
        if op.get("intMax") is not None:
            cand &= inten <= float(op["intMax"])
    if op.get("clip") is not None:
        cand &= clip_inside(op["clip"], x, y, z)

    out = np.zeros(len(x), dtype=bool)
    idx = np.flatnonzero(cand)
    if len(idx):
        out[idx] = point_in_poly(sx[idx], sy[idx], poly)
    return out


def replay_group(
    X: Any, Y: Any, Z: Any, I: Any, origin: Sequence[float], ops: Sequence[EditOp], C: np.ndarray, seg: Any = None
) -> np.ndarray:
    """Selection mask of one group; every operation sees the classes as the group began."""
    n = len(C)
    sel = np.zeros(n, dtype=bool)
    rel: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None
    for op in ops:
        kind = op.get("op", "add")
        excl = op.get("excludeClasses")
        eligible = ~np.isin(C, excl) if excl else np.ones(n, dtype=bool)
        if op.get("clip") is not None:
            if rel is None:
                rel = _relative(X, Y, Z, origin)
            eligible &= clip_inside(op["clip"], *rel)
        if kind == "invert":
            sel = ~sel & eligible
        elif kind == "all":
            sel = eligible.copy()
        elif kind == "seg":
            if seg is None:
                raise ValueError(MSG_SEG_IDS_MISSING)
            m = np.isin(seg, np.asarray(op["ids"], dtype=np.uint32)) & eligible
            sel = sel & ~m if op.get("mode") == "sub" else sel | m
        else:
            m = geom_mask(X, Y, Z, I, origin, op) & eligible
            sel = sel & ~m if kind == "sub" else sel | m
    return sel


def _replay_numpy(
    X: Any, Y: Any, Z: Any, I: Any, C: np.ndarray, origin: Sequence[float], groups: Sequence[EditGroup], seg: Any
) -> None:
    """Replay the groups in order onto C in place."""
    targets = group_targets(groups)
    for g, target in zip(groups, targets):
        sel = replay_group(X, Y, Z, I, origin, g["ops"], C, seg)
        C[sel] = target

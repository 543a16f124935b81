"""Flattening of edit groups into the arrays that the compiled evaluator reads."""

from typing import Any, Mapping, Sequence

import numpy as np

CLASS_CODES = 256
# Worded as tavrel's array replay words it, so both engines refuse alike.
MSG_TARGET_RANGE = "分類コードは 0〜255 で指定してください（targetClass: {value!r}）"


def _target_class(group: Mapping[str, Any]) -> int:
    """The group's class code; a value outside 0-255 would wrap in the 8-bit class
    arrays and index past the exclusion columns, so it is refused."""
    value = group.get("targetClass", 64)
    try:
        target = int(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(MSG_TARGET_RANGE.format(value=value)) from None
    if not 0 <= target < CLASS_CODES:
        raise ValueError(MSG_TARGET_RANGE.format(value=value))
    return target


def _matrix(op: Mapping[str, Any], key: str) -> np.ndarray | None:
    """The 16 numbers of a column-major 4x4 matrix, or None when absent or empty."""
    value = op.get(key)
    if value is None or len(value) == 0:
        return None
    matrix = np.asarray(value, dtype=np.float64)
    if matrix.shape != (16,):
        raise ValueError(f"{key} は 16 個の数値が必要ですが、形 {matrix.shape} です")
    return matrix


def _polygon(op: Mapping[str, Any]) -> np.ndarray | None:
    """The lasso vertices as a (k, 2) float64 array, or None when absent or empty."""
    value = op.get("polygon")
    if value is None or len(value) == 0:
        return None
    vertices = np.asarray(value, dtype=np.float64)
    if vertices.ndim != 2 or vertices.shape[1] != 2:
        raise ValueError(f"polygon は [x, y] の組の並びが必要ですが、形 {vertices.shape} です")
    return vertices


def _excluded_codes(op: Mapping[str, Any]) -> list[int]:
    """Class codes 0-255 of `excludeClasses`; anything else can match no class."""
    listed = op.get("excludeClasses")
    codes: list[int] = []
    for value in [] if listed is None else listed:
        if isinstance(value, (int, float, np.integer, np.floating)) and 0 <= value < CLASS_CODES:
            if value == int(value):
                codes.append(int(value))
    return codes


def flatten(groups: Sequence[Mapping[str, Any]]) -> dict[str, Any]:
    """A new FlatGroups dict: one row per group, one row per operation (at least one
    row each), polygon vertices concatenated in operation order."""
    typ = {"add": 0, "sub": 1, "invert": 2, "all": 3}
    op_lists = [group.get("ops") or [] for group in groups]
    ngroups = len(groups)
    nops = sum(len(ops) for ops in op_lists)
    g_rows = max(ngroups, 1)
    o_rows = max(nops, 1)
    flat: dict[str, Any] = {
        "ngroups": ngroups,
        "nops": nops,
        "g_target": np.zeros(g_rows, dtype=np.int32),
        "g_start": np.zeros(g_rows, dtype=np.int32),
        "g_count": np.zeros(g_rows, dtype=np.int32),
        "o_type": np.zeros(o_rows, dtype=np.int32),
        "o_view": np.zeros((o_rows, 16), dtype=np.float64),
        "o_proj": np.zeros((o_rows, 16), dtype=np.float64),
        "o_w": np.zeros(o_rows, dtype=np.float64),
        "o_h": np.zeros(o_rows, dtype=np.float64),
        "o_bb": np.zeros((o_rows, 4), dtype=np.float64),
        "o_pstart": np.zeros(o_rows, dtype=np.int32),
        "o_pn": np.zeros(o_rows, dtype=np.int32),
        "o_hasnear": np.zeros(o_rows, dtype=np.int32),
        "o_near": np.zeros(o_rows, dtype=np.float64),
        "o_hasfar": np.zeros(o_rows, dtype=np.int32),
        "o_far": np.zeros(o_rows, dtype=np.float64),
        "o_hasimin": np.zeros(o_rows, dtype=np.int32),
        "o_imin": np.zeros(o_rows, dtype=np.float64),
        "o_hasimax": np.zeros(o_rows, dtype=np.int32),
        "o_imax": np.zeros(o_rows, dtype=np.float64),
        "o_hasclip": np.zeros(o_rows, dtype=np.int32),
        "o_clip": np.zeros((o_rows, 16), dtype=np.float64),
        "o_excl": np.zeros((o_rows, CLASS_CODES), dtype=np.uint8),
    }
    bounds = (("bandNear", "o_hasnear", "o_near"), ("bandFar", "o_hasfar", "o_far"),
              ("intMin", "o_hasimin", "o_imin"), ("intMax", "o_hasimax", "o_imax"))
    polygons: list[np.ndarray] = []
    r = 0
    v = 0
    for i, (group, ops) in enumerate(zip(groups, op_lists)):
        flat["g_target"][i] = _target_class(group)
        flat["g_start"][i] = r
        flat["g_count"][i] = len(ops)
        for op in ops:
            flat["o_type"][r] = typ.get(op.get("op", "add"), 0)
            for key, column in (("view", "o_view"), ("proj", "o_proj")):
                matrix = _matrix(op, key)
                if matrix is not None:
                    flat[column][r] = matrix
            flat["o_w"][r] = op.get("width") or 0.0
            flat["o_h"][r] = op.get("height") or 0.0
            vertices = _polygon(op)
            if vertices is not None:
                flat["o_bb"][r] = (vertices[:, 0].min(), vertices[:, 0].max(),
                                   vertices[:, 1].min(), vertices[:, 1].max())
                flat["o_pstart"][r] = v
                flat["o_pn"][r] = len(vertices)
                polygons.append(vertices)
                v += len(vertices)
            for key, flag, column in bounds:
                value = op.get(key)
                if value is not None:
                    flat[flag][r] = 1
                    flat[column][r] = value
            clip = _matrix(op, "clip")
            if clip is not None:
                flat["o_hasclip"][r] = 1
                flat["o_clip"][r] = clip
            flat["o_excl"][r, _excluded_codes(op)] = 1
            r += 1
    flat["poly_xy"] = (np.concatenate(polygons).astype(np.float64, copy=False) if polygons
                       else np.zeros((1, 2), dtype=np.float64))
    return flat

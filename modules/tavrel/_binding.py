"""Binding of the compiled kernel `pellisk`, and one kernel step over a range of points.

The kernel is imported at the first request of the process and the outcome (the
module, or False for the array path) kept for the life of the process. The
drivers check the point arrays before any kernel call, so a mismatch fails with a
message naming the array instead of reading past an end.
"""

import importlib
import os
from types import ModuleType
from typing import Any, Sequence

import numpy as np

from ._cull import CullPrep, FlatGroups

MSG_ARRAY_DTYPE = "配列 {name} の型が違います（期待: {expected}、実際: {actual}）"
MSG_ARRAY_SHAPE = "配列 {name} は 1 次元で長さ {expected} の連続配列でなければなりません（実際: 形 {shape}）"
MSG_ARRAY_READONLY = "配列 {name} は書き込みできません"

# A folder without the built core imports as an empty namespace package: not a kernel.
_KERNEL_API = ("flatten", "apply_groups_f64", "apply_groups_raw")

_KERNEL: ModuleType | bool | None = None


def _kernel() -> ModuleType | bool:
    """The `pellisk` module, or False when it is switched off or cannot be loaded."""
    global _KERNEL
    if _KERNEL is not None:
        return _KERNEL
    if os.environ.get("LV_FORCE_NUMPY"):
        _KERNEL = False
    else:
        try:
            mod = importlib.import_module("pellisk")
        except Exception:
            mod = None
        _KERNEL = mod if mod is not None and all(hasattr(mod, name) for name in _KERNEL_API) else False
    return _KERNEL


def _nthreads() -> int:
    """The logical processors the system reports; 1 when it reports none."""
    return os.cpu_count() or 1


def _check_points(n: int, arrays: dict[str, tuple[np.ndarray, type]]) -> None:
    """Each array one-dimensional, C-contiguous, of length n and of exactly its dtype."""
    for name, (arr, dtype) in arrays.items():
        if not isinstance(arr, np.ndarray) or arr.dtype != np.dtype(dtype):
            actual = arr.dtype if isinstance(arr, np.ndarray) else type(arr).__name__
            raise ValueError(MSG_ARRAY_DTYPE.format(name=name, expected=np.dtype(dtype), actual=actual))
        if arr.ndim != 1 or len(arr) != n or not arr.flags.c_contiguous:
            raise ValueError(MSG_ARRAY_SHAPE.format(name=name, expected=n, shape=arr.shape))


def _check_classes(C: np.ndarray) -> int:
    _check_points(len(C) if isinstance(C, np.ndarray) else -1, {"C": (C, np.uint8)})
    if not C.flags.writeable:
        raise ValueError(MSG_ARRAY_READONLY.format(name="C"))
    return len(C)


def apply_raw_culled(
    kern: ModuleType,
    Xr: np.ndarray,
    Yr: np.ndarray,
    Zr: np.ndarray,
    sc: Sequence[float],
    of: Sequence[float],
    Iu: np.ndarray,
    C: np.ndarray,
    origin: Sequence[Any],
    flat: FlatGroups,
    prep: CullPrep | None,
    nth: int,
) -> None:
    """One kernel step on raw int32 coordinates; with `prep`, each op only on the blocks it reaches."""
    sx, sy, sz = sc
    ofx, ofy, ofz = of
    ox, oy, oz = float(origin[0]), float(origin[1]), float(origin[2])
    n = _check_classes(C)
    _check_points(n, {"Xr": (Xr, np.int32), "Yr": (Yr, np.int32), "Zr": (Zr, np.int32), "Iu": (Iu, np.uint16)})
    if n == 0:
        return
    block = 0 if prep is None else prep["block"]
    kern.apply_groups_raw(Xr, Yr, Zr, sx, sy, sz, ofx, ofy, ofz, Iu, C, ox, oy, oz, flat, nth, block)


def apply_f64_culled(
    kern: ModuleType,
    X: np.ndarray,
    Y: np.ndarray,
    Z: np.ndarray,
    I: np.ndarray,
    C: np.ndarray,
    origin: Sequence[Any],
    flat: FlatGroups,
    prep: CullPrep | None,
    nth: int,
) -> None:
    """One kernel step on float64 coordinates; with `prep`, each op only on the blocks it reaches."""
    ox, oy, oz = float(origin[0]), float(origin[1]), float(origin[2])
    n = _check_classes(C)
    _check_points(n, {"X": (X, np.float64), "Y": (Y, np.float64), "Z": (Z, np.float64), "I": (I, np.float64)})
    if n == 0:
        return
    block = 0 if prep is None else prep["block"]
    kern.apply_groups_f64(X, Y, Z, I, C, ox, oy, oz, flat, nth, block)

"""Applying an edit log: which engine evaluates which groups, and in which order.

Runs of groups without piece selection go to the kernel in one pass each; a group
with a "seg" operation goes to the array replay. Without the kernel the array
replay does everything, with the same classes.
"""

from types import ModuleType
from typing import Any, Sequence

import numpy as np

from ._binding import _kernel, _nthreads, apply_f64_culled, apply_raw_culled
from ._cull import CullPrep, FlatGroups, prep_cull
from ._groups import EditGroup, check_ops, group_has_seg, group_targets, has_seg_ops
from ._selection import _replay_numpy

# ("k", [groups], FlatGroups | None, CullPrep | None) or ("n", group)
EditPlan = list[tuple[Any, ...]]


def plan_groups(groups: Sequence[EditGroup] | None, kern: ModuleType | bool | None) -> EditPlan:
    """Cut the log into kernel runs and single piece-selection groups, flattened once."""
    group_targets(groups or [])
    steps: EditPlan = []
    run: list[EditGroup] = []

    def flush() -> None:
        if not run:
            return
        flat = kern.flatten(run) if kern else None
        prep = prep_cull(flat) if kern else None
        steps.append(("k", list(run), flat, prep))
        run.clear()

    for g in groups or []:
        if group_has_seg(g):
            flush()
            steps.append(("n", g))
        else:
            run.append(g)
    flush()
    return steps


def _apply_f64(
    k: ModuleType, X: Any, Y: Any, Z: Any, I: Any, C: np.ndarray, origin: Sequence[Any], flat: FlatGroups, prep: CullPrep | None
) -> None:
    """One kernel step on real coordinates; a class array the kernel cannot write is copied back."""
    X, Y, Z, I = (np.ascontiguousarray(a, dtype=np.float64) for a in (X, Y, Z, I))
    nth = _nthreads()
    if C.dtype == np.uint8 and C.flags.c_contiguous:
        apply_f64_culled(k, X, Y, Z, I, C, origin, flat, prep, nth)
        return
    tmp = np.ascontiguousarray(C, dtype=np.uint8)
    apply_f64_culled(k, X, Y, Z, I, tmp, origin, flat, prep, nth)
    C[...] = tmp


def apply_groups(X: Any, Y: Any, Z: Any, I: Any, C: np.ndarray, origin: Sequence[Any], groups: Sequence[EditGroup] | None, seg: Any = None) -> np.ndarray:
    """Apply the edit log to C in place, as the group-by-group array replay would; returns C."""
    if not groups:
        return C
    check_ops(groups, seg)
    group_targets(groups)
    kern = _kernel()
    if has_seg_ops(groups):
        for step in plan_groups(groups, kern):
            if step[0] == "k" and kern:
                _apply_f64(kern, X, Y, Z, I, C, origin, step[2], step[3])
            else:
                part = step[1] if step[0] == "k" else [step[1]]
                _replay_numpy(X, Y, Z, I, C, origin, part, seg)
    elif kern:
        flat = kern.flatten(groups)
        _apply_f64(kern, X, Y, Z, I, C, origin, flat, prep_cull(flat))
    else:
        _replay_numpy(X, Y, Z, I, C, origin, groups, None)
    return C


def apply_plan_raw(
    plan: EditPlan,
    kern: ModuleType,
    Xr: np.ndarray,
    Yr: np.ndarray,
    Zr: np.ndarray,
    sc: Sequence[float],
    of: Sequence[float],
    Iu: np.ndarray,
    C: np.ndarray,
    origin: Sequence[Any],
    nth: int,
    seg: Any,
) -> None:
    """Apply a plan to one chunk of raw records; float64 coordinates only for array steps."""
    real: tuple[np.ndarray, ...] | None = None
    for step in plan:
        if step[0] == "k":
            apply_raw_culled(kern, Xr, Yr, Zr, sc, of, Iu, C, origin, step[2], step[3], nth)
            continue
        if real is None:
            real = tuple(
                np.asarray(r, dtype=np.float64) * float(sc[i]) + float(of[i]) for i, r in enumerate((Xr, Yr, Zr))
            ) + (np.asarray(Iu, dtype=np.float64),)
        _replay_numpy(*real, C, origin, [step[1]], seg)

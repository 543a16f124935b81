"""Joining the point arrays of several views into one, as filters.merge and the writers do."""
from __future__ import annotations

import numpy as np


def join(arrays: list[np.ndarray]) -> np.ndarray:
    """One array of every point, in view order; the union of the dimensions (first seen first),
    a dimension missing from a view is zero there, types widened to hold every view's values."""
    if len(arrays) == 1:
        return arrays[0]
    if not arrays:
        return np.zeros(0, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8")])
    types: dict[str, np.dtype] = {}
    for a in arrays:
        for name in a.dtype.names or ():
            t = a.dtype[name]
            types[name] = np.result_type(types[name], t) if name in types else t
    out = np.zeros(sum(len(a) for a in arrays), dtype=[(n, t) for n, t in types.items()])
    at = 0
    for a in arrays:
        part = out[at: at + len(a)]
        for name in a.dtype.names or ():
            part[name] = a[name]
        at += len(a)
    return out

"""Edit kernels: the compiled, parallel form of the edit-log replay.

`flatten` turns a list of edit groups into `FlatGroups`, a dict of flat arrays;
`apply_groups_f64` (float64 real coordinates) and `apply_groups_raw` (int32 record
coordinates with scale and offset) give every point its new class under them, in
place, on all threads with the interpreter lock released. Both engines, this one and
tavrel's numpy replay, leave the same classes for the same well-formed edit log.

With `block`, both cut the points into blocks of that many consecutive points and
skip on each block the lassos that reach none of its points, judged from the
block's bounding box in the same pass that evaluates the rest: the same classes.
"""

import os

# OpenMP reads its wait policy once, when its library loads with the first compiled
# core: idle threads then sleep instead of spinning, so that a parallel region on a
# machine where other processes hold cores does not wait on spinning threads. The
# program sets the same for the tools it starts; an explicit setting is kept.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

from pellisk._core import apply_groups_f64, apply_groups_raw
from pellisk._flatten import flatten

__all__ = ["apply_groups_f64", "apply_groups_raw", "flatten"]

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

import openmp_wait

openmp_wait.sleep_when_idle()

from pellisk._core import apply_groups_f64, apply_groups_raw
from pellisk._flatten import flatten

__all__ = ["apply_groups_f64", "apply_groups_raw", "flatten"]

"""Kinds of points: what the stages around a tiled ground run's filter make of a point follows
from its class, its return number and count and whether its coordinates are finite, when they
look at nothing else (those before the filter without ELM keep the class and mend return
numbers, the filter takes points by class and return, those after it restore classes). They
run then on one point of each kind a batch holds, and its points look their kind's outcome up:
a few native passes over the batch instead of the stages over all of its rows. A rule over the
whole batch (a filter takes every return when some return number exceeds its count) comes out
the same, as the kinds that occur are the batch's."""
from __future__ import annotations

from typing import Any

import numpy as np

from pointstages._core import kind_boxes, kind_values, point_kinds, put_by_kind
from pointstages.selection.taken import THREADS

from ._input import rows_by_id, run_stages
from ._tile_runs import TILE_REORDER_FAILED, tile_array

KIND_COUNT = 1 << 17


def _u8(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.uint8)


class Kinds:
    """The kind of each point of a batch and the kinds that occur (ascending)."""

    def __init__(self, cls: np.ndarray, rn: np.ndarray, nr: np.ndarray, x: np.ndarray, y: np.ndarray,
                 z: np.ndarray) -> None:
        self.of, self.present = point_kinds(_u8(cls), _u8(rn), _u8(nr), x, y, z, THREADS)

    def points(self) -> np.ndarray:
        """One point of each kind that occurs, in the rows the stages get (tile_array), at the
        origin or, for a kind not finite, at NaN."""
        k = self.present
        finite = (k >> 16) == 0
        at = np.where(finite, 0.0, np.nan)
        return tile_array(at, at, at, (k & 255).astype(np.uint8), rn=((k >> 8) & 15).astype(np.uint8),
                          nr=((k >> 12) & 15).astype(np.uint8))

    def table(self, values: np.ndarray, dtype: Any) -> np.ndarray:
        """A lookup table by kind holding `values` (one per kind that occurs)."""
        t = np.zeros(KIND_COUNT, dtype=dtype)
        t[self.present] = values
        return t

    def values(self, table: np.ndarray) -> np.ndarray:
        """Each point's entry of `table` (uint8 by kind)."""
        return kind_values(self.of, table, THREADS)

    def put(self, table: np.ndarray, at: np.ndarray, out: np.ndarray) -> None:
        """out[at] = each point's entry of `table` (uint8 by kind), in place."""
        put_by_kind(self.of, table, np.ascontiguousarray(at, dtype=np.int64), out, THREADS)

    def boxes(self, x: np.ndarray, y: np.ndarray, z: np.ndarray, groups: np.ndarray) -> np.ndarray:
        """(8, 6): per bit of `groups` (a uint8 per kind that occurs) the box (min x, y, z,
        max x, y, z) of the points of the kinds with that bit."""
        return kind_boxes(x, y, z, self.of, self.table(groups, np.uint8), THREADS)


def before_filter(kinds: Kinds, pre: list[Any], ground: Any) -> tuple[np.ndarray, np.ndarray]:
    """(class, taken) lookup tables by kind: the class the stages `pre` give a point and whether
    the filter `ground` then takes it."""
    a = kinds.points()
    done = run_stages(a, pre)
    done = done[rows_by_id(done, a.size, TILE_REORDER_FAILED)]
    return kinds.table(done["Classification"], np.uint8), kinds.table(ground.taken(done), np.uint8)

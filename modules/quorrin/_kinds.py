"""Kinds of points: what the stages around a tiled ground run's filter make of a point follows
from a few of its bytes, when they look at nothing else. Before the filter (without ELM) the
stages keep the class and mend return numbers, and the filter takes points by class, return and
finite coordinates; after it the stages restore classes by the class a point entered with. They
run then on one point of each kind that occurs, and every point looks its kind's outcome up: a
few native passes instead of the stages over every row. A rule over all the points at once (a
filter takes every return when some return number exceeds its count) comes out the same, as
the kinds that occur are those of the points."""
from __future__ import annotations

from typing import Any

import numpy as np

from pointstages._core import KIND_COUNT, kind_boxes, kind_values, pair_kinds, point_kinds, put_by_kind
from pointstages.selection.taken import THREADS

from ._input import rows_by_id, run_stages
from ._tile_runs import TILE_REORDER_FAILED, tile_array

# What the stages after the ground filter get of a point: its class and the class it entered the
# list with (they restore the input class where it must win); GpsTime carries the row.
_DT_JUDGED = np.dtype([("Classification", "u1"), ("OrigClass", "u1"), ("GpsTime", "<f8")])


def _u8(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.uint8)


class Kinds:
    """The kind of each point and the kinds that occur (ascending)."""

    def __init__(self, of: np.ndarray, present: np.ndarray) -> None:
        self.of, self.present = of, present

    @classmethod
    def of_points(cls, classes: np.ndarray, rn: np.ndarray, nr: np.ndarray, x: np.ndarray, y: np.ndarray,
                  z: np.ndarray) -> "Kinds":
        """By class, return number and count, and whether the coordinates are finite."""
        return cls(*point_kinds(_u8(classes), _u8(rn), _u8(nr), x, y, z, THREADS))

    @classmethod
    def of_pairs(cls, classes: np.ndarray, entered: np.ndarray) -> "Kinds":
        """By class and the class the point entered with."""
        return cls(*pair_kinds(_u8(classes), _u8(entered), THREADS))

    def point_fields(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(class, return number, number of returns, finite coordinates) of the kinds that occur,
        as of_points makes them."""
        k = self.present
        return ((k & 255).astype(np.uint8), ((k >> 8) & 15).astype(np.uint8), ((k >> 12) & 15).astype(np.uint8),
                (k >> 16) == 0)

    def table(self, values: np.ndarray) -> np.ndarray:
        """A uint8 lookup table by kind holding `values` (one per kind that occurs)."""
        t = np.zeros(KIND_COUNT, dtype=np.uint8)
        t[self.present] = values
        return t

    def values(self, table: np.ndarray) -> np.ndarray:
        """Each point's entry of `table`."""
        return kind_values(self.of, table, THREADS)

    def put(self, table: np.ndarray, at: np.ndarray, out: np.ndarray) -> None:
        """out[at] = each point's entry of `table`, in place."""
        put_by_kind(self.of, table, np.ascontiguousarray(at, dtype=np.int64), out, THREADS)

    def boxes(self, x: np.ndarray, y: np.ndarray, z: np.ndarray, groups: np.ndarray) -> np.ndarray:
        """(8, 6): per bit of `groups` (one per kind that occurs) the box (min x, y, z, max x,
        y, z) of the points of the kinds with that bit."""
        return kind_boxes(x, y, z, self.of, self.table(groups), THREADS)


def before_filter(kinds: Kinds, pre: list[Any], ground: Any) -> tuple[np.ndarray, np.ndarray]:
    """(class, taken) lookup tables by point kind: the class the stages `pre` give a point and
    whether the filter `ground` then takes it (1)."""
    cls, rn, nr, finite = kinds.point_fields()
    at = np.where(finite, 0.0, np.nan)  # one point of each kind, at the origin unless not finite
    a = tile_array(at, at, at, cls, rn=rn, nr=nr)
    done = run_stages(a, pre)
    done = done[rows_by_id(done, a.size, TILE_REORDER_FAILED)]
    return kinds.table(done["Classification"]), kinds.table(ground.taken(done))


def after_filter(cls: np.ndarray, entered: np.ndarray, post: list[Any], at: np.ndarray, out: np.ndarray) -> None:
    """out[at] = the class the stages `post` give points of class `cls` that entered the list
    with class `entered`."""
    kinds = Kinds.of_pairs(cls, entered)
    k = kinds.present
    a = np.empty(k.size, dtype=_DT_JUDGED)
    a["Classification"], a["OrigClass"], a["GpsTime"] = k & 255, k >> 8, np.arange(k.size)
    done = run_stages(a, post)
    kinds.put(kinds.table(done["Classification"][rows_by_id(done, a.size, TILE_REORDER_FAILED)]), at, out)

"""What filters.smrf and filters.csf share: the points they take (`where`, `ignore`, `returns`),
their option checks, and the marking of ground (class 2) and other points taken (class 1)."""
from __future__ import annotations

from typing import ClassVar

import numpy as np

from .._stage import Filter, Option
from .._view import View
from .expr import ExprError, mask
from .taken import ANCHOR_OPTIONS, anchor_fault, columns, mark, option_fault, parse_ignore, parse_returns, points_taken

GROUND, OTHER = 2, 1


class GroundFilter(Filter):
    """Base of the ground filters: subclasses list their checked options and give `ground`."""

    OPTIONS = (
        Option("ignore", "str", "", "range of points left alone, e.g. 'Classification[7:7]'"),
        Option("returns", "list", ["last", "only"], "returns considered: first, intermediate, last, only"),
        *ANCHOR_OPTIONS,
    )
    POSITIVE: ClassVar[tuple[str, ...]] = ()
    NON_NEGATIVE: ClassVar[tuple[str, ...]] = ()
    COUNTS: ClassVar[tuple[tuple[str, int], ...]] = ()

    def prepare(self) -> None:
        super().prepare()
        fault = option_fault(self.options, self.POSITIVE, self.NON_NEGATIVE, self.COUNTS) or anchor_fault(self.options)
        if fault:
            raise self.error(fault)
        try:
            self._ignore = parse_ignore(self.options["ignore"])
        except ValueError as e:
            raise self.error(f"option 'ignore': {e}") from None
        try:
            self._returns = parse_returns(self.options["returns"])
        except ValueError as e:
            raise self.error(f"option 'returns': {e}") from None

    def ground(self, x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
        """One uint8 per point: 1 for ground."""
        raise NotImplementedError

    def taken(self, arr: np.ndarray) -> np.ndarray:
        """The points of `arr` this filter works on, as `filter` takes them (once prepared)."""
        try:
            where = mask(self.options["where"], arr) if self.options["where"] else None
        except ExprError as e:
            raise self.error(f"'where': {e}") from None
        return self._taken(arr, where)

    def _taken(self, arr: np.ndarray, where: np.ndarray | None) -> np.ndarray:
        try:
            return points_taken(arr, where, self._ignore, self._returns)
        except ExprError as e:
            raise self.error(f"'ignore': {e}") from None

    def filter(self, view: View, where: np.ndarray | None) -> View:
        arr = view.array
        take = self._taken(arr, where)
        if take.any():
            try:
                flags = self.ground(*columns(arr, take))
            except ValueError as e:
                raise self.error(str(e)) from None
            mark(arr, take, flags, GROUND, OTHER)
        return view

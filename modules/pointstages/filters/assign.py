"""filters.assign: set dimension values by range or by expression.

PDAL: https://pdal.io/en/stable/stages/filters.assign.html. `assignment` entries
"Dim[lo:hi]=v" set Dim to v where Dim lies in the range ('(' and ')' exclude a bound, an empty
bound is open). `value` entries "Dim = expression", optionally followed by "WHERE condition",
set Dim to the expression where the condition (and the filter's `where`) holds. Expressions
are parsed, never evaluated as code. Integer dimensions get rounded values clamped to their
type. Difference: `condition` takes one range.
"""
from __future__ import annotations

import re

import numpy as np

from .._stage import Filter, Option
from .._view import View
from ..selection.expr import DimRange, ExprError, Node, evaluate, parse, parse_range, range_mask, store

_WHERE = re.compile(r"\s+where\s+", re.IGNORECASE)
_ASSIGN = re.compile(r"^(.*?[\])])\s*=\s*(.+)$")
_TARGET = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=(?!=)(.+)$")


class AssignFilter(Filter):
    NAME = "filters.assign"
    OPTIONS = (
        Option("assignment", "list", [], "'Dim[lo:hi]=value' entries"),
        Option("condition", "str", "", "range limiting the assignments, e.g. 'Classification[2:2]'"),
        Option("value", "list", [], "'Dim = expression [WHERE condition]' entries"),
    )

    def prepare(self) -> None:
        super().prepare()
        try:
            self._ranges: list[tuple[DimRange, float]] = []
            for item in self.options["assignment"]:
                m = _ASSIGN.match(item.strip())
                if m is None:
                    raise ExprError(f"invalid assignment '{item}' (expected 'Dim[lo:hi]=value')")
                self._ranges.append((parse_range(m.group(1)), float(m.group(2))))
            self._condition = parse_range(self.options["condition"]) if self.options["condition"] else None
            self._values: list[tuple[str, Node, Node | None]] = []
            for item in self.options["value"]:
                body, *cond = _WHERE.split(item, maxsplit=1)
                m = _TARGET.match(body)
                if m is None:
                    raise ExprError(f"invalid value '{item}' (expected 'Dim = expression')")
                self._values.append((m.group(1), parse(m.group(2)), parse(cond[0]) if cond else None))
        except (ExprError, ValueError) as e:
            raise self.error(str(e)) from None

    def filter(self, view: View, where: np.ndarray | None) -> View:
        arr = view.array
        names = arr.dtype.names or ()
        try:
            limit = where
            if self._condition is not None:
                cond = range_mask(self._condition, arr)
                limit = cond if limit is None else limit & cond
            for rng, value in self._ranges:
                hit = range_mask(rng, arr)
                store(arr, rng.dim, np.full(len(arr), value), hit if limit is None else hit & limit)
            for dim, expr, cond in self._values:
                if dim not in names:
                    raise ExprError(f"unknown dimension '{dim}'")
                hit = limit
                if cond is not None:
                    c = evaluate(cond, arr).astype(bool)
                    hit = c if hit is None else hit & c
                # Of a few points only those are evaluated; of nearly all, every one.
                rows = None if hit is None or 2 * np.count_nonzero(hit) > hit.size else np.flatnonzero(hit)
                if rows is None:
                    store(arr, dim, evaluate(expr, arr), hit)
                else:
                    store(arr, dim, evaluate(expr, arr, rows), rows)
        except ExprError as e:
            raise self.error(str(e)) from None
        return view


STAGE = AssignFilter

"""Stage bases: the option table, its checks, and the three kinds of stage.

A stage is made from its options, checked when the pipeline prepares it, and then only runs.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, ClassVar

import numpy as np

from ._errors import StageError
from ._pipeline import Pipeline
from ._view import View
from .selection.expr import ExprError, mask, parse
from .srs.describe import describe, to_wkt

# The stage's own name and the pipeline's "type" key are never options.
_RESERVED: frozenset[str] = frozenset({"type"})


@dataclass(frozen=True)
class Option:
    """One option: its name, how its value is read, PDAL's default and a help line."""

    name: str
    kind: str  # "str", "float", "int", "bool", "list", "scale" (number or "auto"), "any"
    default: Any
    help: str


def _coerce(stage: str, opt: Option, value: Any) -> Any:
    """The option's value in the kind the stage works with; a wrong kind names stage and option."""
    try:
        if opt.kind == "str":
            return str(value)
        if opt.kind == "float":
            if isinstance(value, bool):
                raise ValueError(value)
            return float(value)
        if opt.kind == "int":
            if isinstance(value, bool) or (isinstance(value, float) and not value.is_integer()):
                raise ValueError(value)
            return int(value)
        if opt.kind == "bool":
            if isinstance(value, str):
                low = value.strip().lower()
                if low in ("true", "1", "yes"):
                    return True
                if low in ("false", "0", "no"):
                    return False
                raise ValueError(value)
            return bool(value)
        if opt.kind == "list":
            if isinstance(value, str):
                return [value]
            return [str(v) for v in value]
        if opt.kind == "scale":
            if isinstance(value, str) and value.strip().lower() == "auto":
                return "auto"
            if isinstance(value, bool):
                raise ValueError(value)
            return float(value)
        return value
    except (TypeError, ValueError):
        raise StageError(f"{stage}: option '{opt.name}' cannot take the value {value!r} ({opt.kind} expected)") from None


class Stage:
    """Base of every stage: options from `OPTIONS` of the class and its bases, checked by name.

    Subclasses set `NAME` and `OPTIONS`; `prepare` (value checks) runs before any stage runs.
    """

    NAME: ClassVar[str] = ""
    OPTIONS: ClassVar[tuple[Option, ...]] = (
        Option("tag", "str", "", "name of this stage inside a pipeline"),
        Option("user_data", "any", None, "opaque data carried into the metadata"),
    )

    def __init__(self, **options: Any) -> None:
        table = self.option_table()
        unknown = [k for k in options if k not in table and k not in _RESERVED]
        if unknown:
            raise StageError(f"{self.NAME}: Unexpected argument '{unknown[0]}'")
        self.given: dict[str, Any] = {k: v for k, v in options.items() if k not in _RESERVED}
        self.options: dict[str, Any] = {
            name: (_coerce(self.NAME, opt, self.given[name]) if name in self.given else opt.default)
            for name, opt in table.items()
        }

    @classmethod
    def option_table(cls) -> dict[str, Option]:
        """Every option of the stage, the bases' first, by name."""
        table: dict[str, Option] = {}
        for klass in reversed(cls.__mro__):
            for opt in klass.__dict__.get("OPTIONS", ()):
                table[opt.name] = opt
        return table

    @property
    def type(self) -> str:
        return self.NAME

    def error(self, message: str) -> StageError:
        """A StageError whose message starts with this stage's name."""
        return StageError(f"{self.NAME}: {message}")

    def prepare(self) -> None:
        """Check option values; called for every stage before any stage runs."""

    def spec(self) -> dict[str, Any]:
        """The stage as one entry of a pipeline's JSON."""
        return {"type": self.NAME, **self.given}

    def apply(self, views: list[View]) -> tuple[list[View], dict[str, Any]]:
        """The views after this stage and its metadata, as a pipeline runs it."""
        raise StageError(f"pipeline: {self.NAME} is no reader, filter or writer")

    def pipeline(self, *arrays: np.ndarray) -> Pipeline:
        """A pipeline of this stage alone, fed with `arrays` when given."""
        return Pipeline([self], arrays=list(arrays))

    def __or__(self, other: Stage | Pipeline) -> Pipeline:
        return Pipeline([self]) | other

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.spec()!r})"


class Reader(Stage):
    """A stage that makes points from a file; consecutive readers all feed the next stage."""

    KIND: ClassVar[str] = "reader"
    OPTIONS = (
        Option("filename", "str", "", "file to read"),
        Option("count", "int", -1, "read at most this many points (-1: all)"),
        Option("override_srs", "str", "", "spatial reference that replaces the file's"),
        Option("default_srs", "str", "", "spatial reference used when the file has none"),
    )

    def prepare(self) -> None:
        if not self.options["filename"] and self.needs_file():
            raise self.error("option 'filename' is required")

    def needs_file(self) -> bool:
        return True

    def read(self) -> tuple[View, dict[str, Any]]:
        """The file's points and this stage's metadata."""
        raise NotImplementedError

    def quickinfo(self) -> dict[str, Any]:
        """num_points, bounds, dimensions and srs from the header only."""
        raise NotImplementedError

    def run_reader(self) -> tuple[View, dict[str, Any]]:
        view, meta = self.read()
        if self.options["count"] >= 0:
            view.array = view.array[: self.options["count"]]
        srs = self.options["override_srs"] or (view.srs or self.options["default_srs"])
        if srs != view.srs:
            view.srs = to_wkt(srs, self.NAME)
            meta.update(describe(view.srs).metadata())
        return view, meta

    def apply(self, views: list[View]) -> tuple[list[View], dict[str, Any]]:
        view, meta = self.run_reader()
        return [*views, view], meta


class Filter(Stage):
    """A stage that changes the points of each view (or, for filters.merge, joins them).

    `where` (shared by every filter) limits the points a filter changes to those for which
    the expression holds; `filter` gets that mask, or None for all points.
    """

    KIND: ClassVar[str] = "filter"
    OPTIONS = (Option("where", "str", "", "expression limiting the points the filter changes"),)

    def prepare(self) -> None:
        if self.options["where"]:
            try:
                parse(self.options["where"])
            except ExprError as e:
                raise self.error(f"invalid 'where': {e}") from None

    def run(self, views: list[View]) -> tuple[list[View], dict[str, Any]]:
        out = []
        for view in views:
            try:
                where = mask(self.options["where"], view.array) if self.options["where"] else None
            except ExprError as e:
                raise self.error(f"'where': {e}") from None
            if not view.array.flags.writeable:
                view.array = view.array.copy()  # a pipeline's input array, lent read-only
            out.append(self.filter(view, where))
        return out, {}

    def apply(self, views: list[View]) -> tuple[list[View], dict[str, Any]]:
        return self.run(views)

    def filter(self, view: View, where: np.ndarray | None) -> View:
        raise NotImplementedError


class Writer(Stage):
    """A stage that writes every view it gets into one file and passes the views on."""

    KIND: ClassVar[str] = "writer"
    OPTIONS = (Option("filename", "str", "", "file to write"),)

    def prepare(self) -> None:
        if not self.options["filename"]:
            raise self.error("option 'filename' is required")

    def write(self, views: list[View]) -> dict[str, Any]:
        """Write the views' points (in view order) and return this stage's metadata."""
        raise NotImplementedError

    def apply(self, views: list[View]) -> tuple[list[View], dict[str, Any]]:
        return views, self.write(views)

"""`Reader`, `Filter` and `Writer`: stages made from a type name (or a file name) and options.

`Reader.las(filename=...)` makes readers.las; `Reader("x.laz")` lets the file name choose;
`Filter("filters.assign", ...)` and `Filter.assign(...)` are the same stage.
"""
from __future__ import annotations

from collections.abc import Callable
from typing import Any

from ._registry import READER_BY_SUFFIX, WRITER_BY_SUFFIX, infer, make_stage
from ._stage import Stage


class _Kind:
    """Stage factory of one kind ("readers", "filters" or "writers")."""

    def __init__(self, kind: str) -> None:
        self._kind = kind

    def __getattr__(self, short: str) -> Callable[..., Stage]:
        if short.startswith("_"):
            raise AttributeError(short)
        name = f"{self._kind}.{short}"
        return lambda **options: make_stage(name, **options)


class _FileKind(_Kind):
    """Readers and writers: the first argument is the file name, which chooses the type unless given."""

    def __init__(self, kind: str, table: tuple[tuple[str, str], ...]) -> None:
        super().__init__(kind)
        self._table = table

    def __call__(self, filename: str | None = None, type: str | None = None, **options: Any) -> Stage:
        if filename is not None:
            options["filename"] = str(filename)
        if type is None:
            type = infer(options.get("filename", ""), self._table, self._kind[:-1])
        return make_stage(type, **options)


class _FilterKind(_Kind):
    def __call__(self, type: str, **options: Any) -> Stage:
        return make_stage(type, **options)


Reader = _FileKind("readers", READER_BY_SUFFIX)
Writer = _FileKind("writers", WRITER_BY_SUFFIX)
Filter = _FilterKind("filters")

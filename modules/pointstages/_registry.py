"""Every stage this package offers, by PDAL's name, and how a file name chooses a reader or writer.

Stage modules are imported on first use, so a stage whose dependency is missing fails only when
it is made.
"""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from ._errors import StageError

if TYPE_CHECKING:  # the stage modules import the stage bases, which import the pipeline, which imports this
    from ._stage import Stage

# PDAL stage name -> module (inside this package) whose `STAGE` is the stage class.
STAGES: dict[str, str] = {
    "readers.las": "readers.las",
    "readers.copc": "readers.copc",
    "readers.e57": "readers.e57",
    "readers.faux": "readers.faux",
    "writers.las": "writers.las",
    "writers.copc": "writers.copc",
    "writers.e57": "writers.e57",
    "filters.merge": "filters.merge",
    "filters.ferry": "filters.ferry",
    "filters.assign": "filters.assign",
    "filters.smrf": "filters.smrf",
    "filters.csf": "filters.csf",
    "filters.elm": "filters.elm",
    "filters.outlier": "filters.outlier",
}

# File name endings (lower case, longest first) -> the stage PDAL infers for them.
READER_BY_SUFFIX: tuple[tuple[str, str], ...] = (
    (".copc.laz", "readers.copc"),
    (".las", "readers.las"),
    (".laz", "readers.las"),
    (".e57", "readers.e57"),
)
WRITER_BY_SUFFIX: tuple[tuple[str, str], ...] = (
    (".copc.laz", "writers.copc"),
    (".las", "writers.las"),
    (".laz", "writers.las"),
    (".e57", "writers.e57"),
)


def stage_class(name: str) -> type[Stage]:
    """The class of stage `name`; an unknown name is a StageError."""
    module = STAGES.get(name)
    if module is None:
        raise StageError(f"Couldn't create stage of type '{name}'")
    qualified = f"{__package__}.{module}"
    try:
        return importlib.import_module(qualified).STAGE
    except ModuleNotFoundError as e:
        if e.name != qualified:
            raise
        raise StageError(f"Couldn't create stage of type '{name}': not installed") from None


def make_stage(name: str, **options: Any) -> Stage:
    """Stage `name` made from `options`; an unknown option fails naming stage and option."""
    return stage_class(name)(**options)


def infer(filename: str, table: tuple[tuple[str, str], ...], kind: str) -> str:
    """The stage name a file name chooses; a file name no stage serves is a StageError."""
    low = str(filename).lower()
    for suffix, name in table:
        if low.endswith(suffix):
            return name
    raise StageError(f"Cannot determine {kind} for input file: {filename}")

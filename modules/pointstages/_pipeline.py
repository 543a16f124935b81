"""`Pipeline`: stages in order, optionally fed with arrays, executed once.

PDAL's linear model: readers and input arrays pile up views; a filter works on every view
(filters.merge joins them); a writer writes all views into one file and passes them on.
"""
from __future__ import annotations

import json
from collections.abc import Sequence
from typing import Any, ClassVar, Protocol, runtime_checkable

import numpy as np

from ._errors import StageError
from ._registry import READER_BY_SUFFIX, WRITER_BY_SUFFIX, infer, make_stage
from ._view import View


@runtime_checkable
class PipelineStage(Protocol):
    """What a pipeline asks of a stage; every reader, filter and writer is one. The stages make
    pipelines of themselves, so the pipeline knows them by this alone."""

    NAME: ClassVar[str]

    def prepare(self) -> None: ...

    def apply(self, views: list[View]) -> tuple[list[View], dict[str, Any]]: ...

    def spec(self) -> dict[str, Any]: ...


@runtime_checkable
class PipelineReader(PipelineStage, Protocol):
    """A stage that can summarise its file from the header alone."""

    def quickinfo(self) -> dict[str, Any]: ...


def _stages_from_spec(spec: str | dict | list) -> list[PipelineStage]:
    """Stages of a pipeline JSON text (or its parsed form): {"pipeline": [...]} or the bare list."""
    doc = json.loads(spec) if isinstance(spec, str) else spec
    items = doc.get("pipeline") if isinstance(doc, dict) else doc
    if not isinstance(items, list):
        raise StageError("pipeline: JSON must hold a 'pipeline' list")
    stages: list[PipelineStage] = []
    for i, item in enumerate(items):
        if isinstance(item, str):
            last = i == len(items) - 1 and i > 0
            table, kind = (WRITER_BY_SUFFIX, "writer") if last else (READER_BY_SUFFIX, "reader")
            stages.append(make_stage(infer(item, table, kind), filename=item))
        elif isinstance(item, dict):
            opts = dict(item)
            name = opts.pop("type", None)
            if name is None:
                fname = opts.get("filename", "")
                last = i == len(items) - 1 and i > 0
                name = infer(fname, WRITER_BY_SUFFIX if last else READER_BY_SUFFIX, "writer" if last else "reader")
            stages.append(make_stage(name, **opts))
        else:
            raise StageError(f"pipeline: stage {i} is neither a file name nor an object")
    return stages


class Pipeline:
    """Stages joined in order; `execute()` runs them and returns the number of points left.

    Input arrays are lent read-only: a filter that changes points works on a copy. With
    `in_place`, the caller gives them up to the stages, which change them where they are.
    """

    def __init__(
        self,
        spec: str | dict | list | Sequence[PipelineStage] | None = None,
        arrays: Sequence[np.ndarray] = (),
        in_place: bool = False,
    ) -> None:
        if spec is None:
            self.stages: list[PipelineStage] = []
        elif isinstance(spec, (list, tuple)) and all(isinstance(s, PipelineStage) for s in spec):
            self.stages = list(spec)
        else:
            self.stages = _stages_from_spec(spec)
        self._inputs: list[np.ndarray] = list(arrays)
        self._in_place = in_place
        self._views: list[View] | None = None
        self._metadata: dict[str, Any] = {}

    def __or__(self, other: "PipelineStage | Pipeline") -> "Pipeline":
        if isinstance(other, Pipeline):
            return Pipeline(self.stages + other.stages, arrays=self._inputs + other._inputs,
                            in_place=self._in_place and other._in_place)
        if isinstance(other, PipelineStage):
            return Pipeline(self.stages + [other], arrays=self._inputs, in_place=self._in_place)
        return NotImplemented

    def execute(self) -> int:
        """Check every stage, then run them in order; the count of points in the final views."""
        if not self.stages and not self._inputs:
            raise StageError("pipeline: no stages to execute")
        for stage in self.stages:
            stage.prepare()
        for a in self._inputs:
            if a.dtype.names is None:
                raise StageError("pipeline: input arrays must be structured arrays")
        views = [View(a if self._in_place else _borrowed(a)) for a in self._inputs]
        metadata: dict[str, Any] = {}
        for stage in self.stages:
            views, meta = stage.apply(views)
            _add_meta(metadata, stage.NAME, meta)
        self._views = views
        self._metadata = metadata
        return int(sum(len(v.array) for v in views))

    def _executed(self) -> list[View]:
        if self._views is None:
            raise StageError("pipeline: not executed")
        return self._views

    @property
    def arrays(self) -> list[np.ndarray]:
        """One structured array per final view, PDAL's dimension names and types; an input array
        no filter changed comes back as a read-only view of the caller's array."""
        return [v.array for v in self._executed()]

    @property
    def metadata(self) -> dict[str, Any]:
        """{"metadata": {stage name: that stage's metadata}} (a list when a name repeats)."""
        self._executed()
        return {"metadata": self._metadata}

    @property
    def quickinfo(self) -> dict[str, Any]:
        """{reader name: its header summary}, without reading points or executing."""
        info: dict[str, Any] = {}
        for stage in self.stages:
            if isinstance(stage, PipelineReader):
                stage.prepare()
                info[stage.NAME] = stage.quickinfo()
        return info

    @property
    def pipeline(self) -> str:
        """The pipeline as PDAL's JSON text (strict JSON: a non-finite number is refused)."""
        try:
            return json.dumps({"pipeline": [s.spec() for s in self.stages]}, allow_nan=False)
        except ValueError as e:
            raise StageError(f"pipeline: an option holds a value JSON cannot carry: {e}") from None

    def __repr__(self) -> str:
        return f"Pipeline({[s.NAME for s in self.stages]!r}, arrays={len(self._inputs)})"


def _borrowed(a: np.ndarray) -> np.ndarray:
    """A read-only view of the caller's array: writers only read it, and a filter copies a
    read-only array before changing it (Filter.run), so the input is never copied for nothing."""
    view = a.view()
    view.flags.writeable = False
    return view


def _add_meta(metadata: dict[str, Any], name: str, meta: dict[str, Any]) -> None:
    if name not in metadata:
        metadata[name] = meta
    elif isinstance(metadata[name], list):
        metadata[name].append(meta)
    else:
        metadata[name] = [metadata[name], meta]

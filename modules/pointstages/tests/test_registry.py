"""The stage table, factories, option checking and the order of checking and running."""
from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import pointstages
from pointstages import Filter, Pipeline, Reader, StageError, Writer, make_stage, stage_class
from pointstages.tests.samples import cloud

PACKAGE = Path(pointstages.__file__).parent
MADE_ELSEWHERE = {"writers.copc"}


def available() -> list[str]:
    return [n for n in pointstages.STAGES if (PACKAGE / (pointstages.STAGES[n].replace(".", "/") + ".py")).exists()]


def test_every_stage_file_is_registered_and_named_after_its_stage() -> None:
    files = {f"{p.parent.name}.{p.stem}" for kind in ("readers", "filters", "writers")
             for p in (PACKAGE / kind).glob("*.py") if p.stem != "__init__"}
    assert files <= set(pointstages.STAGES)
    assert set(pointstages.STAGES) - files <= MADE_ELSEWHERE
    for name in available():
        assert stage_class(name).NAME == name


@pytest.mark.parametrize("name", [n for n in pointstages.STAGES if n not in MADE_ELSEWHERE])
def test_unknown_option_names_stage_and_option(name: str) -> None:
    with pytest.raises(StageError, match=rf"^{name}: Unexpected argument 'no_such_option'"):
        make_stage(name, no_such_option=1)


@pytest.mark.parametrize("name", [n for n in pointstages.STAGES if n not in MADE_ELSEWHERE])
def test_option_tables_are_complete(name: str) -> None:
    table = stage_class(name).option_table()
    assert {"tag"} <= table.keys()
    for opt in table.values():
        assert opt.help and opt.kind in {"str", "float", "int", "bool", "list", "scale", "any"}


def test_unknown_stage_and_missing_writer_module_are_stage_errors() -> None:
    with pytest.raises(StageError, match="filters.nope"):
        Filter.nope()
    if "writers.copc" not in available():
        with pytest.raises(StageError, match="writers.copc"):
            Writer.copc(filename="x.copc.laz")


@pytest.mark.parametrize(
    "filename, kind, expected",
    [
        ("a.las", Reader, "readers.las"),
        ("A.LAZ", Reader, "readers.las"),
        ("a.copc.laz", Reader, "readers.copc"),
        ("scan.E57", Reader, "readers.e57"),
        ("o.laz", Writer, "writers.las"),
        ("o.e57", Writer, "writers.e57"),
    ],
)
def test_file_name_chooses_the_stage(filename: str, kind: object, expected: str) -> None:
    assert kind(filename).type == expected


def test_file_name_no_stage_serves_is_refused() -> None:
    with pytest.raises(StageError, match="Cannot determine reader"):
        Reader("points.txt")


@pytest.mark.parametrize(
    "name, options, message",
    [
        ("writers.las", {"filename": "o.las", "minor_version": "four"}, "minor_version"),
        ("writers.las", {"filename": "o.las", "scale_x": "fine"}, "scale_x"),
        ("readers.faux", {"count": 1.5}, "count"),
        ("filters.ferry", {"dimensions": 3}, "dimensions"),
        ("writers.las", {"filename": "o.las", "offset_x": True}, "offset_x"),
    ],
)
def test_option_of_the_wrong_kind(name: str, options: dict, message: str) -> None:
    with pytest.raises(StageError, match=rf"^{name}: option '{message}'"):
        make_stage(name, **options)


def test_every_stage_is_checked_before_any_runs(tmp_path: Path) -> None:
    first = tmp_path / "first.las"
    p = Pipeline(arrays=[cloud(5)]) | Writer.las(filename=str(first)) | Writer.las(filename=str(tmp_path / "b.las"), compression="zip")
    with pytest.raises(StageError, match="compression"):
        p.execute()
    assert not first.exists()


def test_pipeline_json_and_pipe_forms_agree(tmp_path: Path) -> None:
    out = tmp_path / "o.las"
    spec = ('{"pipeline": [{"type": "readers.faux", "count": 7, "mode": "ramp", "bounds": "([0,6],[0,6],[0,6])"}, '
            f'"{out}"]}}')
    n = Pipeline(spec).execute()
    piped = Reader.faux(count=7, mode="ramp", bounds="([0,6],[0,6],[0,6])") | Writer.las(filename=str(out))
    assert n == piped.execute() == 7
    assert [s.type for s in Pipeline(spec).stages] == ["readers.faux", "writers.las"]


def test_input_arrays_are_not_changed() -> None:
    arr = cloud(4, extra=[("Classification", "u1")])
    before = arr.copy()
    p = Pipeline(arrays=[arr]) | Filter.assign(value=["Classification = 9"])
    p.execute()
    assert np.array_equal(arr, before)
    assert (p.arrays[0]["Classification"] == 9).all()


def test_a_pipeline_that_only_writes_lends_the_input_read_only(tmp_path: Path) -> None:
    arr = cloud(4, extra=[("Classification", "u1")])
    p = Writer.las(filename=str(tmp_path / "o.las")).pipeline(arr) | Filter.assign(value=["Classification = 9"])
    p.execute()
    assert (arr["Classification"] != 9).all() and (p.arrays[0]["Classification"] == 9).all()
    p = Writer.las(filename=str(tmp_path / "o.las")).pipeline(arr)
    p.execute()
    assert np.shares_memory(p.arrays[0], arr) and not p.arrays[0].flags.writeable


def test_results_before_execute_are_refused() -> None:
    with pytest.raises(StageError, match="not executed"):
        _ = Reader.faux(count=1).pipeline().arrays


def test_pipeline_json_is_strict() -> None:
    with pytest.raises(StageError, match="^pipeline: an option holds a value JSON cannot carry"):
        _ = Writer.las(filename="o.las", scale_x=float("nan")).pipeline().pipeline

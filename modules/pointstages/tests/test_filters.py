"""filters.assign, filters.ferry and filters.merge, with the stage lists the processing tool builds."""
from __future__ import annotations

import numpy as np
import pytest

from pointstages import Filter, Pipeline, StageError, View
from pointstages.tests.samples import cloud, run

DIMS = [("Classification", "u1"), ("ReturnNumber", "u1"), ("NumberOfReturns", "u1"), ("Intensity", "u2")]


def points(classes: list[int]) -> np.ndarray:
    arr = cloud(len(classes), extra=DIMS)
    arr["Classification"] = classes
    arr["Intensity"] = np.arange(len(classes)) * 10
    return arr


CLASSES = [0, 1, 2, 3, 7, 64]


@pytest.mark.parametrize(
    "assignment, expected",
    [
        ("Classification[0:0]=1", [1, 1, 2, 3, 7, 64]),
        ("Classification[1:3]=9", [0, 9, 9, 9, 7, 64]),
        ("Classification(1:3)=9", [0, 1, 9, 3, 7, 64]),
        ("Classification[:2]=5", [5, 5, 5, 3, 7, 64]),
        ("Classification[7:]=0", [0, 1, 2, 3, 0, 0]),
        ("!Classification[0:3]=4", [0, 1, 2, 3, 4, 4]),
        ("Intensity[20:30]=7", None),
    ],
)
def test_assignment_ranges(assignment: str, expected: list[int] | None) -> None:
    out = run(points(CLASSES), Filter.assign(assignment=[assignment]))
    if expected is None:
        assert list(out["Intensity"]) == [0, 10, 7, 7, 40, 50]
    else:
        assert list(out["Classification"]) == expected


def test_condition_limits_assignments() -> None:
    out = run(points(CLASSES), Filter.assign(assignment=["Intensity[:]=1"], condition="Classification[2:7]"))
    assert list(out["Intensity"]) == [0, 10, 1, 1, 1, 50]


def test_return_number_assignments_of_the_ground_list() -> None:
    arr = points([1] * 4)
    arr["ReturnNumber"], arr["NumberOfReturns"] = [0, 1, 0, 3], [0, 2, 1, 0]
    out = run(arr, Filter.assign(assignment=["ReturnNumber[0:0]=1", "NumberOfReturns[0:0]=1"]))
    assert list(out["ReturnNumber"]) == [1, 1, 1, 3] and list(out["NumberOfReturns"]) == [1, 2, 1, 1]


@pytest.mark.parametrize(
    "value, where, expected",
    [
        ("Classification = 1", "", [1, 1, 1, 1, 1, 1]),
        ("Classification = 1", "Classification != 100", [1, 1, 1, 1, 1, 1]),
        ("Classification = 1 + 2 * 3", "", [7] * 6),
        ("Classification = (1 + 2) * 3", "", [9] * 6),
        ("Classification = Intensity / 10 - 1", "Intensity > 0", [0, 0, 1, 2, 3, 4]),
        ("Classification = 5", "!(Classification == 2) && Classification < 7", [5, 5, 2, 5, 7, 64]),
        ("Classification = 5 WHERE Classification == 7 || Classification == 0", "", [5, 1, 2, 3, 5, 64]),
        ("Classification = 300", "Classification == 64", [0, 1, 2, 3, 7, 255]),
        ("Classification = -4", "Classification == 0", [0, 1, 2, 3, 7, 64]),
        ("Classification = -(2 - 5)", "1 < 2", [3] * 6),
        ("Classification = 4 WHERE 2 < 1", "", CLASSES),
        ("Classification = Intensity / 10 + 0.5 * 2", "Classification == 3 || Classification == 64", [0, 1, 2, 4, 7, 6]),
        # Arithmetic on integer dimensions never wraps in their own type.
        ("Classification = Classification * Classification", "", [0, 1, 4, 9, 49, 255]),
        ("Classification = 9", "-Classification < -5", [0, 1, 2, 3, 9, 9]),
        ("Classification = 9", "Intensity > Classification * 4", [0, 9, 9, 9, 9, 64]),
    ],
)
def test_value_and_where(value: str, where: str, expected: list[int]) -> None:
    opts = {"value": value} | ({"where": where} if where else {})
    out = run(points(CLASSES), Filter.assign(**opts))
    assert list(out["Classification"]) == expected


# (class entering the chain, class the ground filter left) -> class after the restore, without and with ELM.
RESTORE = [
    (0, 2, 2, 2), (1, 1, 1, 1), (2, 1, 2, 2), (3, 2, 3, 3), (7, 2, 2, 2), (7, 1, 7, 7), (64, 1, 64, 64),
    (1, 100, 100, 1), (5, 100, 5, 5),
]


@pytest.mark.parametrize("orig, after_filter, plain, elm", RESTORE)
def test_restore_stage_of_the_ground_list(orig: int, after_filter: int, plain: int, elm: int) -> None:
    base = "OrigClass >= 2 && (OrigClass != 7 || Classification != 2)"
    arr = points([orig])
    ferried = run(arr, Filter.ferry(dimensions="Classification=>OrigClass"))
    ferried["Classification"] = after_filter  # what the ground filter left
    for where, want in ((base, plain), (f"({base}) || Classification == 100", elm)):
        out = run(ferried, Filter.assign(value="Classification = OrigClass", where=where))
        assert out["Classification"][0] == want, where


@pytest.mark.parametrize(
    "options",
    [
        {"value": "Classification = __import__('os').system('true')"},
        {"value": "Classification == 2"},
        {"value": "Classification = 1", "where": "Classification >= 2;"},
        {"value": "Classification = (1 + 2"},
        {"value": "Classification = 1", "where": "1 < Classification < 3"},
        {"assignment": "Classification=1"},
        {"assignment": "Classification[a:b]=1"},
    ],
)
def test_malformed_expressions_fail_before_any_point_moves(options: dict) -> None:
    with pytest.raises(StageError, match="^filters.assign: "):
        Filter.assign(**options).prepare()


def test_unknown_dimension_is_named() -> None:
    with pytest.raises(StageError, match="^filters.assign: unknown dimension 'Nope'"):
        run(points([1]), Filter.assign(value="Classification = Nope"))


def test_ferry_creates_copies_and_keeps_types() -> None:
    arr = points([3, 4, 5])
    out = run(arr, Filter.ferry(dimensions=["Classification=>OrigClass", "=>Scratch"]))
    assert out.dtype["OrigClass"] == np.uint8 and out.dtype["Scratch"] == np.float64
    assert list(out["OrigClass"]) == [3, 4, 5] and list(out["Scratch"]) == [0, 0, 0]
    again = run(out, Filter.ferry(dimensions="Intensity=>OrigClass", where="Classification != 4"))
    assert list(again["OrigClass"]) == [0, 4, 20]


@pytest.mark.parametrize("in_place, shared", [(True, True), (False, False)], ids=["given-up", "lent"])
def test_ferry_takes_free_record_bytes_of_an_array_given_up(in_place: bool, shared: bool) -> None:
    # 9 bytes of fields in 12: the new dimension fits in the spare ones, no point moves.
    spare = np.dtype({"names": ["X", "Classification"], "formats": ["<f8", "u1"], "offsets": [0, 8], "itemsize": 12})
    arr = np.zeros(3, dtype=spare)
    arr["Classification"] = [3, 4, 5]
    arr.view(np.uint8)[9::12] = 77  # whatever the spare bytes held
    p = Pipeline(arrays=[arr], in_place=in_place) | Filter.ferry(dimensions=["Classification=>OrigClass",
                                                                             "Classification=>Kept"])
    p.execute()
    out = p.arrays[0]
    assert list(out["OrigClass"]) == [3, 4, 5] and list(out["Kept"]) == [3, 4, 5]
    assert np.shares_memory(out, arr) is shared
    assert list(arr["Classification"]) == [3, 4, 5]


def test_ferry_under_where_clears_the_spare_bytes_it_takes() -> None:
    spare = np.dtype({"names": ["X", "Classification"], "formats": ["<f8", "u1"], "offsets": [0, 8], "itemsize": 12})
    arr = np.zeros(3, dtype=spare)
    arr["Classification"] = [3, 4, 5]
    arr.view(np.uint8)[9::12] = 77
    p = Pipeline(arrays=[arr], in_place=True) | Filter.ferry(dimensions="Classification=>OrigClass",
                                                             where="Classification != 4")
    p.execute()
    assert list(p.arrays[0]["OrigClass"]) == [3, 0, 5]


@pytest.mark.parametrize("dims, message", [("Nope=>A", "no such dimension"), ("X=>X", "to itself"), ("X->Y", "Invalid")])
def test_ferry_refusals(dims: str, message: str) -> None:
    with pytest.raises(StageError, match=message):
        run(points([1]), Filter.ferry(dimensions=dims))


def test_merge_joins_views_in_order_with_the_union_of_dimensions() -> None:
    a = points([1, 2])
    b = cloud(3, seed=5, extra=[("Classification", "u1"), ("GpsTime", "f8")])
    b["Classification"], b["GpsTime"] = 9, [1.5, 2.5, 3.5]
    merge = Filter.merge()
    views, _ = merge.run([View(a, "WKT_A"), View(b, "")])
    (out,) = views
    assert out.srs == "WKT_A"
    assert len(out.array) == 5 and list(out.array["Classification"]) == [1, 2, 9, 9, 9]
    assert list(out.array["GpsTime"]) == [0, 0, 1.5, 2.5, 3.5]
    assert list(out.array["Intensity"]) == [0, 10, 0, 0, 0]
    np.testing.assert_array_equal(out.array["X"][2:], b["X"])


def test_stages_are_reusable_across_pipelines() -> None:
    stages = [Filter.ferry(dimensions="Classification=>OrigClass"), Filter.assign(value="Classification = OrigClass + 1")]
    for classes in ([1, 2], [5]):
        out = run(points(classes), *stages)
        assert list(out["Classification"]) == [c + 1 for c in classes]

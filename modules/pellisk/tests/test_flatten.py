"""flatten: the layout the drivers and the culling read, and what it refuses."""

from typing import Any

import numpy as np
import pytest

from kernel_fixtures import IDENTITY, lasso
from pellisk import flatten

LAYOUT = {
    "g_target": (np.int32, ()), "g_start": (np.int32, ()), "g_count": (np.int32, ()),
    "o_type": (np.int32, ()), "o_view": (np.float64, (16,)), "o_proj": (np.float64, (16,)),
    "o_w": (np.float64, ()), "o_h": (np.float64, ()), "o_bb": (np.float64, (4,)),
    "o_pstart": (np.int32, ()), "o_pn": (np.int32, ()),
    "o_hasnear": (np.int32, ()), "o_near": (np.float64, ()),
    "o_hasfar": (np.int32, ()), "o_far": (np.float64, ()),
    "o_hasimin": (np.int32, ()), "o_imin": (np.float64, ()),
    "o_hasimax": (np.int32, ()), "o_imax": (np.float64, ()),
    "o_hasclip": (np.int32, ()), "o_clip": (np.float64, (16,)),
    "o_excl": (np.uint8, (256,)),
}


def test_empty_log_has_one_zero_row_everywhere() -> None:
    flat = flatten([])
    assert list(flat) == ["ngroups", "nops", *LAYOUT, "poly_xy"]
    assert (flat["ngroups"], flat["nops"]) == (0, 0)
    for key, (dtype, tail) in LAYOUT.items():
        assert flat[key].dtype == dtype and flat[key].shape == (1, *tail), key
        assert flat[key].flags.c_contiguous and not flat[key].any(), key
    assert flat["poly_xy"].shape == (1, 2) and flat["poly_xy"].dtype == np.float64


def test_rows_of_groups_operations_and_polygons() -> None:
    tri = [[10, 20], [30, 5], [25, 40]]
    pent = [[0, 0], [4, 0], [5, 3], [2, 5], [-1, 3]]
    flat = flatten([
        {"targetClass": 2, "ops": [lasso(polygon=tri), {"op": "all"}]},
        {"targetClass": 7, "ops": []},
        {"ops": [lasso(op="sub", polygon=pent)]},
    ])
    assert (flat["ngroups"], flat["nops"]) == (3, 3)
    assert flat["g_target"].tolist() == [2, 7, 64]
    assert flat["g_start"].tolist() == [0, 2, 2]
    assert flat["g_count"].tolist() == [2, 0, 1]
    assert flat["o_type"].tolist() == [0, 3, 1]
    assert flat["o_pstart"].tolist() == [0, 0, 3]
    assert flat["o_pn"].tolist() == [3, 0, 5]
    np.testing.assert_array_equal(flat["poly_xy"], np.array(tri + pent, dtype=np.float64))
    assert flat["o_bb"][0].tolist() == [10, 30, 5, 40]
    assert flat["o_bb"][2].tolist() == [-1, 5, 0, 5]
    np.testing.assert_array_equal(flat["o_view"][0], IDENTITY)
    assert not flat["o_view"][1].any()
    assert flat["o_w"].tolist() == [100, 0, 100]


@pytest.mark.parametrize(
    ("op", "key", "expected"),
    [
        ({"op": "invert"}, "o_type", 2),
        ({"op": "seg", "ids": [1]}, "o_type", 0),
        ({"op": "shrink"}, "o_type", 0),
        ({}, "o_type", 0),
        ({"bandNear": None}, "o_hasnear", 0),
        ({"bandNear": 0}, "o_hasnear", 1),
        ({"bandFar": 12.5}, "o_far", 12.5),
        ({"intMin": 3}, "o_hasimin", 1),
        ({"intMax": 9}, "o_imax", 9.0),
        ({"clip": []}, "o_hasclip", 0),
        ({"clip": None}, "o_hasclip", 0),
        ({"clip": IDENTITY}, "o_hasclip", 1),
        ({"width": None}, "o_w", 0.0),
        ({"view": []}, "o_view", 0.0),
        ({"polygon": []}, "o_pn", 0),
    ],
    ids=lambda v: str(v) if not isinstance(v, dict) else "-".join(f"{k}={v[k]!r}" for k in v)[:40] or "empty",
)
def test_operation_fields(op: dict[str, Any], key: str, expected: float) -> None:
    flat = flatten([{"ops": [op]}])
    assert np.all(flat[key][0] == expected)


def test_excluded_classes_set_only_codes_in_range() -> None:
    flat = flatten([{"ops": [{"op": "all", "excludeClasses": [2, 300, -1, 255, 7.0, 3.5]}]}])
    assert np.flatnonzero(flat["o_excl"][0]).tolist() == [2, 7, 255]
    flat = flatten([{"ops": [{"op": "all", "excludeClasses": np.array([5, 9], dtype=np.uint8)}]}])
    assert np.flatnonzero(flat["o_excl"][0]).tolist() == [5, 9]


@pytest.mark.parametrize(("value", "expected"), [("7", 7), (2.9, 2), (0, 0), (255, 255)])
def test_target_class_integer_conversion(value: Any, expected: int) -> None:
    assert flatten([{"targetClass": value, "ops": []}])["g_target"][0] == expected


@pytest.mark.parametrize("value", [256, -1, "300", 1e10, 2**40])
def test_target_class_outside_byte_is_refused(value: Any) -> None:
    with pytest.raises(ValueError, match=r"0〜255.*targetClass"):
        flatten([{"targetClass": 3, "ops": []}, {"targetClass": value, "ops": []}])


@pytest.mark.parametrize(
    ("op", "match"),
    [
        ({"view": [1.0] * 15}, "view"),
        ({"proj": [2.0]}, "proj"),  # one number must not spread over the whole row
        ({"clip": [0.5] * 17}, "clip"),
        ({"polygon": [[1, 2, 3]]}, "polygon"),
        ({"polygon": [1, 2]}, "polygon"),
    ],
    ids=["view-15", "proj-1", "clip-17", "polygon-triples", "polygon-flat"],
)
def test_malformed_operation_is_refused(op: dict[str, Any], match: str) -> None:
    with pytest.raises(ValueError, match=match):
        flatten([{"ops": [op]}])


def test_arrays_do_not_refer_back_to_the_groups() -> None:
    poly = np.array(lasso()["polygon"])
    view = np.array(IDENTITY)
    flat = flatten([{"ops": [lasso(polygon=poly, view=view)]}])
    poly[:] = -1
    view[:] = -1
    assert flat["poly_xy"].min() == 25 and flat["o_view"][0, 0] == 1

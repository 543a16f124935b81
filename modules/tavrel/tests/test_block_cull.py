"""Per-block culling: which ops a block keeps, the reduced groups, and the block walk."""

import numpy as np
import pytest

from edit_cases import IDENTITY, PERSPECTIVE, SQUARE, lasso
from edit_engines import PELLISK, needs_pellisk
from tavrel import (
    _axis_bounds_f64,
    _axis_bounds_raw,
    _block_minmax,
    _cull,
    _run_culled,
    cull_flat,
    cull_matrix,
    prep_cull,
)

pytestmark = needs_pellisk

NAN = float("nan")
INF = float("inf")
# Under the orthographic test camera x in [-0.5, 0.5] covers the square's screen columns 50-150.
INSIDE = ((-0.1, -0.1, -1.0), (0.1, 0.1, -1.0))
RIGHT_OF = ((0.6, -0.1, -1.0), (0.7, 0.1, -1.0))
SQUARE_FROM_51 = [[51.0, 50.0], [150.0, 50.0], [150.0, 150.0], [51.0, 150.0]]
SQUARE_FROM_51_5 = [[51.5, 50.0], [150.0, 50.0], [150.0, 150.0], [51.5, 150.0]]
# A box whose right face lands on screen x = 50.
LEFT_AT_50 = ((-0.7, -0.1, -1.0), (-0.5, 0.1, -1.0))

KEEP_CASES = [
    pytest.param(lasso(), INSIDE, True, id="box-inside-rectangle"),
    pytest.param(lasso(), RIGHT_OF, False, id="box-right-of-rectangle"),
    pytest.param(lasso(), ((-0.7, -0.1, -1.0), (-0.6, 0.1, -1.0)), False, id="box-left-of-rectangle"),
    pytest.param(lasso(), ((-0.1, 0.6, -1.0), (0.1, 0.7, -1.0)), False, id="box-above-rectangle"),
    pytest.param(lasso(), ((-0.1, -0.7, -1.0), (0.1, -0.6, -1.0)), False, id="box-below-rectangle"),
    pytest.param(lasso(polygon=SQUARE_FROM_51), LEFT_AT_50, True, id="gap-equal-to-margin-kept"),
    pytest.param(lasso(polygon=SQUARE_FROM_51_5), LEFT_AT_50, False, id="gap-beyond-margin-culled"),
    pytest.param(lasso(bandNear=2.0), ((-0.1, -0.1, -1.5), (0.1, 0.1, -1.0)), False, id="nearer-than-near-culled"),
    pytest.param(lasso(bandNear=1.5), ((-0.1, -0.1, -1.5), (0.1, 0.1, -1.0)), True, id="touching-near-kept"),
    pytest.param(lasso(bandFar=2.0), ((-0.1, -0.1, -4.0), (0.1, 0.1, -3.0)), False, id="beyond-far-culled"),
    pytest.param(lasso(bandFar=3.0), ((-0.1, -0.1, -4.0), (0.1, 0.1, -3.0)), True, id="touching-far-kept"),
    pytest.param(lasso(), ((-0.1, -0.1, 3.0), (0.1, 0.1, 4.0)), True, id="no-near-limit-any-depth-kept"),
    pytest.param(lasso("sub"), RIGHT_OF, False, id="sub-missed-culled"),
    pytest.param(lasso("paint"), RIGHT_OF, False, id="unknown-kind-missed-culled"),
    pytest.param(lasso("invert"), RIGHT_OF, True, id="invert-with-polygon-kept"),
    pytest.param(lasso("all"), RIGHT_OF, True, id="all-with-polygon-kept"),
    pytest.param({"op": "all"}, RIGHT_OF, True, id="no-polygon-kept"),
    pytest.param(lasso(polygon=[]), RIGHT_OF, True, id="empty-polygon-kept"),
    pytest.param(lasso(proj=PERSPECTIVE, bandNear=50.0), ((-0.1, -0.1, -1.0), (0.1, 0.1, 0.0)), True, id="corner-on-eye-plane-kept"),
    pytest.param(lasso(proj=PERSPECTIVE), ((5.0, 5.0, 1.0), (6.0, 6.0, 2.0)), True, id="box-behind-eye-kept"),
    pytest.param(lasso(proj=PERSPECTIVE), ((1.4, -0.1, -2.0), (2.0, 0.1, -1.0)), False, id="perspective-missed-culled"),
    pytest.param(lasso(), ((NAN, -0.1, -1.0), (0.7, 0.1, -1.0)), True, id="nan-bound-kept"),
    pytest.param(lasso(), ((0.6, -0.1, -1.0), (INF, 0.1, -1.0)), True, id="infinite-bound-kept"),
    pytest.param(lasso(view=[NAN] + IDENTITY[1:]), RIGHT_OF, True, id="nan-view-matrix-kept"),
]


@pytest.mark.parametrize("op, box, kept", KEEP_CASES)
def test_block_keeps_op(op: dict, box: tuple, kept: bool) -> None:
    prep = prep_cull(PELLISK.flatten([{"ops": [op]}]))
    lo = np.array([box[0]], dtype=np.float64)
    hi = np.array([box[1]], dtype=np.float64)
    with np.errstate(all="raise"):
        keep = cull_matrix(prep, lo, hi)
    assert keep.shape == (1, 1)
    assert bool(keep[0, 0]) is kept


def two_group_flat() -> dict:
    """Group 0: lassos A (square) and B (right strip); group 1: one "all"."""
    b = lasso(polygon=[[160.0, 0.0], [200.0, 0.0], [200.0, 200.0], [160.0, 200.0]])
    return PELLISK.flatten([{"targetClass": 3, "ops": [lasso(), b]}, {"targetClass": 4, "ops": [{"op": "all"}]}])


def test_cull_flat_keeps_every_op_as_the_same_object() -> None:
    flat = two_group_flat()
    assert cull_flat(flat, np.array([True, True, True])) is flat
    assert cull_flat(flat, np.array([False, False, False])) is None


def test_cull_flat_drops_one_op_of_a_group() -> None:
    flat = two_group_flat()
    out = cull_flat(flat, np.array([True, False, True]))
    assert out["ngroups"] == 2 and out["nops"] == 2
    assert out["g_target"].tolist() == [3, 4]
    assert out["g_start"].tolist() == [0, 1]
    assert out["g_count"].tolist() == [1, 1]
    assert out["o_type"].tolist() == [0, 3]
    assert out["o_pn"].tolist() == [4, 0]
    assert out["poly_xy"] is flat["poly_xy"]
    assert flat["nops"] == 3 and flat["g_count"].tolist() == [2, 1]


def test_cull_flat_drops_a_group_left_without_ops() -> None:
    flat = two_group_flat()
    out = cull_flat(flat, np.array([False, False, True]))
    assert out["ngroups"] == 1
    assert out["g_target"].tolist() == [4]
    assert out["g_start"].tolist() == [0]
    assert out["g_count"].tolist() == [1]
    assert all(out[k].dtype == np.int32 and out[k].flags.c_contiguous for k in ("g_target", "g_start", "g_count"))


def test_reduced_groups_run_on_the_kernel() -> None:
    """The kernel accepts a reduced copy and applies only what is left of it."""
    flat = two_group_flat()
    out = cull_flat(flat, np.array([False, True, False]))
    X = np.array([0.0, 0.9])
    C = np.zeros(2, dtype=np.uint8)
    PELLISK.apply_groups_f64(X, np.zeros(2), np.full(2, -1.0), np.zeros(2), C, 0.0, 0.0, 0.0, out, 1)
    assert C.tolist() == [0, 3]


@pytest.mark.parametrize(
    "n, blocks",
    [
        pytest.param(12, [(0, 4), (4, 8), (8, 12)], id="full-blocks"),
        pytest.param(13, [(0, 4), (4, 8), (8, 12), (12, 13)], id="partial-last-block"),
        pytest.param(3, [(0, 3)], id="fewer-points-than-a-block"),
    ],
)
def test_run_culled_block_ranges(n: int, blocks: list, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_cull, "CULL_BLOCK", 4)
    flat = PELLISK.flatten([{"ops": [{"op": "all"}]}])
    X = np.arange(n, dtype=np.float64)
    nb = len(blocks)
    lo, hi = zip(*(_axis_bounds_f64(X, 4, nb, 0.0) for _ in range(3)))
    calls: list = []
    _run_culled(n, np.column_stack(lo), np.column_stack(hi), flat, prep_cull(flat), lambda a, b, f: calls.append((a, b, f)))
    assert [(a, b) for a, b, _ in calls] == blocks
    assert all(f is flat for _, _, f in calls)


def test_run_culled_skips_blocks_no_op_reaches(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_cull, "CULL_BLOCK", 2)
    flat = PELLISK.flatten([{"ops": [lasso()]}])
    X = np.array([0.0, 0.1, 0.8, 0.9, -0.1, 0.2])
    lo = np.column_stack([_block_minmax(X, 2, 3)[0], np.zeros(3), np.full(3, -1.0)])
    hi = np.column_stack([_block_minmax(X, 2, 3)[1], np.zeros(3), np.full(3, -1.0)])
    calls: list = []
    _run_culled(6, lo, hi, flat, prep_cull(flat), lambda a, b, f: calls.append((a, b)))
    assert calls == [(0, 2), (4, 6)]


@pytest.mark.parametrize("nb, batches", [(64, [64]), (65, [64, 1])], ids=["64-blocks", "65-blocks"])
def test_blocks_decided_in_batches_of_64(nb: int, batches: list, monkeypatch: pytest.MonkeyPatch) -> None:
    sizes: list = []
    real = _cull.cull_matrix
    monkeypatch.setattr(_cull, "cull_matrix", lambda prep, lo, hi: sizes.append(len(lo)) or real(prep, lo, hi))
    monkeypatch.setattr(_cull, "CULL_BLOCK", 1)
    flat = PELLISK.flatten([{"ops": [{"op": "all"}]}])
    bounds = np.zeros((nb, 3))
    calls: list = []
    _run_culled(nb, bounds, bounds, flat, prep_cull(flat), lambda a, b, f: calls.append(a))
    assert sizes == batches
    assert calls == list(range(nb))


def test_block_minmax_partial_block_and_nan() -> None:
    a = np.array([3, 1, 2, 9, 7, 5, 4], dtype=np.int32)
    lo, hi = _block_minmax(a, 3, 3)
    assert lo.tolist() == [1, 5, 4] and hi.tolist() == [3, 9, 4]
    lo, hi = _block_minmax(np.array([1.0, NAN, 2.0, 3.0]), 2, 2)
    assert np.isnan(lo[0]) and np.isnan(hi[0]) and (lo[1], hi[1]) == (2.0, 3.0)


def test_axis_bounds_raw_negative_scale_keeps_lo_below_hi() -> None:
    r = np.array([10, -20, 30, 5], dtype=np.int32)
    lo, hi = _axis_bounds_raw(r, 2, 2, -0.01, 100.0, 99.0)
    assert (lo <= hi).all()
    real = (r * -0.01 + 100.0) - 99.0
    assert lo.tolist() == [real[:2].min(), real[2:].min()]
    assert hi.tolist() == [real[:2].max(), real[2:].max()]


@pytest.mark.parametrize(
    "flat, env, enabled",
    [
        pytest.param(None, "1", False, id="no-groups"),
        pytest.param({}, "1", False, id="empty-dict"),
        pytest.param("no-ops", "1", False, id="no-ops"),
        pytest.param("lasso", "0", False, id="switched-off"),
        pytest.param("lasso", "1", True, id="switched-on"),
        pytest.param("lasso", "false", True, id="false-is-not-off"),
        pytest.param("lasso", "off", True, id="off-is-not-off"),
        pytest.param("lasso", "", True, id="empty-is-not-off"),
    ],
)
def test_prep_cull_only_when_wanted_and_useful(flat: object, env: str, enabled: bool, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("LV_CULL", env)
    if flat == "no-ops":
        flat = PELLISK.flatten([{"ops": []}])
    elif flat == "lasso":
        flat = PELLISK.flatten([{"ops": [lasso()]}])
    prep = prep_cull(flat)
    assert (prep is not None) is enabled
    if prep is not None:
        assert list(prep) == ["vx", "vy", "vz", "cx", "cy", "cw", "w", "h", "bbx0", "bbx1", "bby0", "bby1", "hasnear", "near", "hasfar", "far", "cullable"]


def test_prep_cull_unset_switch_means_on(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("LV_CULL", raising=False)
    assert prep_cull(PELLISK.flatten([{"ops": [lasso(polygon=SQUARE)]}])) is not None

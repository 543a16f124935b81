"""Per-block culling: which ops a block keeps, the block bounds, and the kernel skipping flagged-off ops."""

import numpy as np
import pytest

from edit_cases import IDENTITY, PERSPECTIVE, SQUARE, lasso
from edit_engines import PELLISK, needs_pellisk
from tavrel import _CULL_BATCH, _cull, cull_matrix, frame_bounds_f64, frame_bounds_raw, keep_flags, prep_cull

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


# Point 0 lies in square A, point 1 in strip B; classes start at 0.
TWO_POINTS_X = np.array([0.0, 0.9])


def run_flagged(flags: list[list[int]] | None) -> list[int]:
    """The two points through the kernel, each its own block with its own row of flags."""
    X = TWO_POINTS_X.copy()
    C = np.zeros(2, dtype=np.uint8)
    extra = () if flags is None else (np.array(flags, dtype=np.uint8), 1)
    PELLISK.apply_groups_f64(X, np.zeros(2), np.full(2, -1.0), np.zeros(2), C, 0.0, 0.0, 0.0, two_group_flat(), 1, *extra)
    return C.tolist()


@pytest.mark.parametrize(
    "flags, classes",
    [
        pytest.param([[1, 1, 1], [1, 1, 1]], [4, 4], id="all-kept-as-without-flags"),
        pytest.param([[1, 0, 0], [0, 1, 0]], [3, 3], id="one-op-of-a-group-dropped"),
        pytest.param([[0, 0, 1], [0, 0, 1]], [4, 4], id="group-left-without-ops-dropped"),
        pytest.param([[0, 1, 0], [0, 0, 0]], [0, 0], id="block-without-ops-not-read"),
        pytest.param([[0, 0, 0], [0, 1, 0]], [0, 3], id="only-the-reached-block-changes"),
    ],
)
def test_kernel_skips_flagged_off_ops(flags: list[list[int]], classes: list[int]) -> None:
    """An op flagged off on a block is skipped there as if it were not in its group."""
    assert run_flagged(flags) == classes
    assert run_flagged(None) == [4, 4]


@pytest.mark.parametrize(
    "n, rows",
    [pytest.param(12, 3, id="full-blocks"), pytest.param(13, 4, id="partial-last-block"), pytest.param(3, 1, id="fewer-points-than-a-block")],
)
def test_one_row_of_flags_per_block(n: int, rows: int) -> None:
    flat = PELLISK.flatten([{"ops": [lasso(), {"op": "all"}]}])
    X = np.arange(n, dtype=np.float64)
    lo, hi = frame_bounds_f64(*PELLISK.block_bounds_f64(X, X, X, 4, 2), (0.0, 0.0, 0.0))
    assert lo.shape == hi.shape == (rows, 3)
    keep = keep_flags(prep_cull(flat), lo, hi)
    assert keep.shape == (rows, 2) and keep.dtype == np.uint8
    assert keep[:, 1].all()  # "all" is never culled


def test_flags_off_blocks_no_op_reaches() -> None:
    flat = PELLISK.flatten([{"ops": [lasso()]}])
    X = np.array([0.0, 0.1, 0.8, 0.9, -0.1, 0.2])
    lo, hi = PELLISK.block_bounds_f64(X, np.zeros(6), np.full(6, -1.0), 2, 2)
    assert keep_flags(prep_cull(flat), lo, hi).tolist() == [[1], [0], [1]]


@pytest.mark.parametrize("extra, batches", [(0, [1]), (1, [1, 1])], ids=["one-batch", "one-block-over"])
def test_blocks_decided_in_batches(extra: int, batches: list, monkeypatch: pytest.MonkeyPatch) -> None:
    sizes: list = []
    real = _cull.cull_matrix
    monkeypatch.setattr(_cull, "cull_matrix", lambda prep, lo, hi: sizes.append(len(lo)) or real(prep, lo, hi))
    nb = _CULL_BATCH + extra
    bounds = np.zeros((nb, 3))
    keep = keep_flags(prep_cull(PELLISK.flatten([{"ops": [{"op": "all"}]}])), bounds, bounds)
    assert sizes == [_CULL_BATCH] if extra == 0 else sizes == [_CULL_BATCH, 1]
    assert len(sizes) == len(batches)
    assert keep.shape == (nb, 1) and keep.all()


def test_block_bounds_partial_block_and_nan() -> None:
    a = np.array([3, 1, 2, 9, 7, 5, 4], dtype=np.int32)
    lo, hi = PELLISK.block_bounds_raw(a, a, a, 3, 2)
    assert lo.dtype == np.int32 and lo[:, 0].tolist() == [1, 5, 4] and hi[:, 0].tolist() == [3, 9, 4]
    f = np.array([1.0, NAN, 2.0, 3.0])
    lo, hi = PELLISK.block_bounds_f64(f, f, f, 2, 2)
    assert np.isnan(lo[0]).all() and np.isnan(hi[0]).all() and (lo[1, 0], hi[1, 0]) == (2.0, 3.0)


def test_block_bounds_equal_numpy_on_any_thread_count() -> None:
    rng = np.random.default_rng(4)
    X = rng.normal(size=100_003)
    X[rng.integers(0, len(X), 20)] = NAN
    for threads in (1, 3, 8):
        lo, hi = PELLISK.block_bounds_f64(X, X, X, 1000, threads)
        rows = np.append(X, np.full(-len(X) % 1000, X[-1])).reshape(-1, 1000)
        np.testing.assert_array_equal(lo[:, 2], rows.min(axis=1))
        np.testing.assert_array_equal(hi[:, 2], rows.max(axis=1))


def test_frame_bounds_raw_negative_scale_keeps_lo_below_hi() -> None:
    r = np.array([10, -20, 30, 5], dtype=np.int32)
    lo, hi = frame_bounds_raw(*PELLISK.block_bounds_raw(r, r, r, 2, 1), (-0.01,) * 3, (100.0,) * 3, (99.0,) * 3)
    assert (lo <= hi).all()
    real = (r * -0.01 + 100.0) - 99.0
    assert lo[:, 0].tolist() == [real[:2].min(), real[2:].min()]
    assert hi[:, 0].tolist() == [real[:2].max(), real[2:].max()]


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

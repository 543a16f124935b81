import numpy as np
import pytest

from pointstages import Filter
from pointstages._stage import Filter as FilterStage

from quorrin import ror_sentinels, run_stages_on_points


class _Rows(FilterStage):
    """Test stage: reverses the rows, swaps the third and fourth, or drops or repeats the first one."""
    NAME = "filters.test_rows"

    def __init__(self, mode):
        super().__init__()
        self.mode = mode

    def filter(self, view, where):
        a = view.array
        swapped = a[[0, 1, 3, 2, *range(4, len(a))]]
        view.array = {"reverse": a[::-1], "swap": swapped, "drop": a[1:],
                      "repeat": np.concatenate([a[:1], a])}[self.mode].copy()
        return view


@pytest.fixture(params=[None, 2], ids=["one-block", "blocks-of-2"])
def block_rows(request, monkeypatch):
    """Tile arrays filled, and their row order checked, in blocks of the given rows (None: the
    default, more than any test region)."""
    if request.param:
        monkeypatch.setattr("quorrin._constants.BLOCK_ROWS", request.param)


def _region(n=5):
    x = np.arange(n, dtype=np.float64)
    return x, x * 2, x * 3, (np.arange(n) % 3).astype(np.uint8)


@pytest.mark.parametrize("mode", ["reverse", "swap"])
def test_rows_come_back_to_their_points_and_extras_are_dropped(mode, block_rows):
    x, y, z, cls = _region()
    stages = [_Rows(mode), Filter.assign(value="Classification = 9", where="X > 2.5")]
    extras = (np.array([100.0, 101.0]), np.array([0.0, 0.0]), np.array([0.0, 0.0]))
    got = run_stages_on_points(x, y, z, cls, stages, extras)
    assert got.tolist() == [0, 1, 2, 9, 9]


def test_return_fields_and_extras_in_the_tile_array(block_rows):
    seen = {}

    class Look(FilterStage):
        NAME = "filters.test_look"

        def filter(self, view, where):
            seen["a"] = view.array.copy()
            return view

    x, y, z, cls = _region(5)
    run_stages_on_points(x, y, z, cls, [Look()], (np.array([9.0]), np.array([9.0]), np.array([9.0])),
                         rn=np.array([2, 0, 1, 3, 4], np.uint8))
    a = seen["a"]
    assert a["ReturnNumber"].tolist() == [2, 0, 1, 3, 4, 1] and a["NumberOfReturns"].tolist() == [0] * 5 + [1]
    assert a["Classification"].tolist() == [0, 1, 2, 0, 1, 1] and a["GpsTime"].tolist() == list(range(6))
    assert a["X"].tolist() == [0, 1, 2, 3, 4, 9] and a["Z"].tolist() == [0, 3, 6, 9, 12, 9]


@pytest.mark.parametrize("mode", ["drop", "repeat"])
def test_stages_that_lose_or_add_rows_fail(mode):
    x, y, z, cls = _region()
    with pytest.raises(RuntimeError, match="タイル内の GpsTime 並び戻しに失敗（フィルタが点を増減させた）"):
        run_stages_on_points(x, y, z, cls, [_Rows(mode)])


@pytest.mark.parametrize("min_k, n", [(5, 6), (5.9, 6), (0, 1)])
def test_sentinels(min_k, n):
    ex, ey, ez = ror_sentinels(np.array([1.0, 3.0]), np.array([2.0, 7.0]), 1.0, min_k)
    assert len(ex) == n and ey.tolist() == [1_000_007.0] * n and ez.tolist() == [0.0] * n
    assert ex[0] == 1_000_003.0 and np.allclose(np.diff(ex), 1.0 / (2 * n))


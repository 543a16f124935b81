"""Ground model: the one-sweep hole filling equals repeated passes; heights and candidates."""

import numpy as np
import pytest
from segment import _core

from . import reference


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("passes", [1, 3, 10000])
def test_one_sweep_fill_equals_repeated_passes(seed, passes):
    rng = np.random.default_rng(seed)
    nx, ny = rng.integers(1, 40, size=2)
    dem = rng.uniform(-5, 50, size=(nx, ny)).astype(np.float32)
    dem[rng.random((nx, ny)) < rng.uniform(0.3, 0.98)] = np.inf
    want = reference.fill_holes(dem, passes)
    _core.fill_holes(dem, passes)
    np.testing.assert_array_equal(dem, want)


def test_fill_of_an_empty_grid_keeps_it_empty():
    dem = np.full((3, 4), np.inf, np.float32)
    _core.fill_holes(dem, 10000)
    assert np.isinf(dem).all()


@pytest.mark.parametrize("shape", [(1, 7), (7, 1), (1, 1)])
def test_fill_of_one_cell_wide_grids(shape):
    dem = np.full(shape, np.inf, np.float32)
    dem.flat[0] = 2.0
    _core.fill_holes(dem, 10000)
    assert (dem == 2.0).all()


def test_candidates_need_strictly_more_than_hag():
    # Ground at 0 in one cell; points exactly hag above, just above, and a ground point high up.
    hag = np.float32(0.3)
    P = np.array([[0.1, 0.1, 0.0], [0.2, 0.2, hag], [0.3, 0.3, np.nextafter(hag, np.float32(1))],
                  [0.4, 0.4, 20.0]], dtype=np.float32)
    cls = np.array([2, 1, 1, 2], np.uint8)
    nx, ny = _core.ground_shape(P)
    dem = _core.ground_minimum(P, cls, nx, ny)
    assert _core.candidates(P, cls, dem, 0.3).tolist() == [2]

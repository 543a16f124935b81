import math

import numpy as np
import pytest

import corvath
from corvath import TileGrid, plan_tiles


def test_text_form():
    assert repr(TileGrid(1.0, 12, -3, 50, 4, 2)) == "TileGrid(origin=(12.000,-3.000), length=50.000, 4x2, q=1)"


@pytest.mark.parametrize("buffer, shape, steps", [(0, (2, 1), 501), (10, (2, 1), 501), (60, (1, 1), 1001)],
                         ids=["no-buffer", "buffer-10", "buffer-60-single-tile"])
def test_plan_worked_example(buffer, shape, steps):
    g = plan_tiles(10_000_000, 0, 0, 1000, 500, 1.0, buffer=buffer)
    assert (g.nx, g.ny, g.steps, g.k0x, g.k0y) == (*shape, steps, 0, 0)


@pytest.mark.parametrize("n_points, target", [(0, None), (5, None), (4_000_000, 0)])
def test_small_counts_give_one_tile(n_points, target):
    g = plan_tiles(n_points, 0, 0, 10, 10, 1.0, target_points=target)
    assert (g.nx, g.ny, g.steps) == (1, 1, 11)


def test_negative_target_counts_as_one_point_per_tile():
    g = plan_tiles(100, 0, 0, 99, 99, 1.0, target_points=-5)
    assert (g.nx, g.ny) == (10, 10)


def test_every_point_of_the_box_lands_inside_without_clamping():
    g = plan_tiles(10_000, 0.5, -3.0, 100.0, 40.0, 1.0, target_points=1000)
    x = np.array([0.5, 100.0, 50.0, 99.99])
    y = np.array([-3.0, 40.0, 0.0, 39.99])
    ix, iy = g.index_of(x, y)
    assert ix[1] == g.nx - 1 and iy[1] == g.ny - 1
    x0, x1, y0, y1 = g.bounds(ix[1], iy[1])
    assert x0 <= 100.0 < x1 and y0 <= 40.0 < y1


def test_index_of_edges_and_clamping():
    g = TileGrid(1.0, 0, 0, 10, 3, 2)
    ix, iy = g.index_of(np.array([-50.0, 0.0, 9.999, 10.0, 1e6]), np.array([-1.0, 0.0, 9.999, 10.0, 1e6]))
    assert ix.tolist() == [0, 0, 0, 1, 2]
    assert iy.tolist() == [0, 0, 0, 1, 1]
    assert ix.dtype == np.int64


@pytest.mark.parametrize("x, y", [(12.5, -3.0), (np.float32(12.5), 7), ([[12.5, 40.0]], [[-3.0, 40.0]]), ([], [])],
                         ids=["numbers", "numpy-and-int", "2-d", "empty"])
def test_index_of_gives_results_of_the_inputs_shape(x, y):
    g = TileGrid(1.0, 0, 0, 10, 3, 2)
    ix, iy = g.index_of(x, y)
    assert (ix.shape, iy.shape) == (np.shape(x), np.shape(y))
    assert ix.dtype == iy.dtype == np.int64
    flat_x, flat_y = g.index_of(np.ravel(np.asarray(x, np.float64)), np.ravel(np.asarray(y, np.float64)))
    assert ix.ravel().tolist() == flat_x.tolist() and iy.ravel().tolist() == flat_y.tolist()


def test_bounds_of_the_last_column_reach_the_grid_end():
    g = TileGrid(0.5, -4, 2, 7, 3, 1)
    x0, x1, y0, y1 = g.bounds(2, 0)
    assert (x0, y0) == ((-4 + 14) * 0.5, 1.0)
    assert x1 == pytest.approx(g.origin_x + 3 * g.length)


@pytest.mark.parametrize("q, box", [
    (0.0, (0, 0, 1, 1)), (-1.0, (0, 0, 1, 1)), (math.nan, (0, 0, 1, 1)), (math.inf, (0, 0, 1, 1)),
    (1e-300, (0, 0, 1e10, 1)), (1.0, (0, 0, math.nan, 1)),
], ids=["zero", "negative", "nan", "inf", "quantum-overflows-int64", "nan-box"])
def test_quanta_that_cannot_tile_the_box_are_refused(q, box):
    with pytest.raises(ValueError, match="格子間隔|bbox"):
        plan_tiles(100, *box, q)


def test_bbox_from_layout_reads_the_header_box():
    import struct

    h = bytearray(375)
    struct.pack_into("<6d", h, 179, 10.0, -1.0, 20.0, -2.0, 30.0, -3.0)
    assert corvath.bbox_from_layout({"header_bytes": bytes(h)}) == (-1.0, -2.0, 10.0, 20.0)

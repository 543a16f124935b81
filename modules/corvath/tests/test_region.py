import os

import numpy as np
import pytest

import corvath
import heskin
from corvath import TileGrid, region_records, spill_from_copc, tile_reach

from .clouds import file_order, points, raw_records, scene, write_copc

SCALES = (0.01, 0.01, 0.01)
OFFSETS = (0.0, 0.0, 0.0)


@pytest.mark.parametrize("buffer, reach", [(-1, 0), (0, 0), (10, 1), (200, 1), (200.5, 2)])
def test_tile_reach(buffer, reach):
    assert tile_reach(TileGrid(1.0, 0, 0, 200, 3, 3), buffer) == reach


def _spilled(tmp_path, xy, grid, strip=0.0):
    """The writer of the points of `xy`, on the 0.01 lattice, spilled as one batch."""
    xy = np.asarray(xy, dtype=np.float64).reshape(-1, 2)
    w = corvath.SpillWriter(str(tmp_path / f"w{strip}"), grid, strip=strip)
    xi, yi = np.round(xy[:, 0] / 0.01).astype(np.int32), np.round(xy[:, 1] / 0.01).astype(np.int32)
    w.write(raw_records(xi, yi), 0, SCALES, OFFSETS)
    w.close()
    return w


def records_of(w, ix, iy, buffer, scales, offsets):
    return region_records(w, ix, iy, buffer, scales, offsets)[0]


def test_region_buffer_edges(tmp_path):
    # Tile (1, 1) covers [10, 20) x [10, 20); buffer 2.
    grid = TileGrid(1.0, 0, 0, 10, 3, 3)
    w = _spilled(tmp_path, [(15, 15), (8, 15), (7.99, 15), (22, 15), (21.99, 15), (15, 8), (15, 22), (0, 0)], grid)
    reg = records_of(w, 1, 1, 2.0, SCALES, OFFSETS)
    assert sorted(reg["gidx"].tolist()) == [0, 1, 4, 5]
    assert records_of(w, 1, 1, 0.0, SCALES, OFFSETS)["gidx"].tolist() == [0]


def test_region_core_unfiltered_and_missing_tiles(tmp_path):
    grid = TileGrid(1.0, 0, 0, 10, 3, 3)
    w = _spilled(tmp_path, [(-50, -50), (11, 1)], grid)  # the first clamped into the corner tile
    assert records_of(w, 0, 0, 1.5, SCALES, OFFSETS)["gidx"].tolist() == [0, 1]
    for buffer in (1.0, 0.0):  # a tile that got no point has no file: no records either way
        assert records_of(w, 2, 2, buffer, SCALES, OFFSETS).size == 0


def test_spill_covers_every_point_once(tmp_path):
    path = write_copc(tmp_path / "c.copc.laz", scene(30_000, seed=2))
    layout = heskin.read_layout(str(path))
    grid = corvath.plan_tiles(layout["n_points"], *corvath.bbox_from_layout(layout), 1.0, target_points=3000)
    w = spill_from_copc(str(path), str(tmp_path / "w"), grid)
    assert sum(c for *_, c in w.tiles) == 30_000
    gidx = np.concatenate([corvath.read_tile(w.path(a, b))["gidx"] for a, b, _ in w.tiles])
    assert np.array_equal(np.sort(gidx), np.arange(30_000))
    # Records carry the file's raw coordinates and classes at their file position.
    a = file_order(path)
    rec = corvath.read_tile(w.path(*w.tiles[3][:2]))
    np.testing.assert_allclose(rec["x"] * 0.01, a["X"][rec["gidx"]], atol=1e-9)
    assert np.array_equal(rec["cls"], a["Classification"][rec["gidx"]])


def test_a_failing_compose_leaves_no_spill_file(tmp_path, monkeypatch):
    path = write_copc(tmp_path / "c.copc.laz", scene(120_000))  # several octree nodes
    monkeypatch.setattr(corvath._region, "SPILL_BATCH_POINTS", 20_000)  # several batches
    layout = heskin.read_layout(str(path))
    grid = corvath.plan_tiles(120_000, *corvath.bbox_from_layout(layout), 1.0, target_points=5000)
    calls = []

    def compose(gidx, x, y, z, intensity, cls):
        calls.append(len(gidx))
        if len(calls) == 2:
            raise KeyError("boom")
        return cls + 1

    with pytest.raises(KeyError, match="boom"):
        spill_from_copc(str(path), str(tmp_path / "w"), grid, compose=compose)
    assert os.listdir(tmp_path / "w") == []


def test_compose_sees_file_order_and_real_coordinates(tmp_path):
    a = points(np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0]), cls=[1, 2, 3])
    path = write_copc(tmp_path / "c.copc.laz", a)
    seen = {}

    def compose(gidx, x, y, z, intensity, cls):
        seen.update(gidx=gidx.tolist(), x=x.tolist(), dtypes=(intensity.dtype, cls.dtype))
        return np.full(len(gidx), 9, np.uint8)

    def observe(gidx, x, y, z, cls, rn, nr):
        seen.update(observed=(gidx.tolist(), y.tolist(), cls.tolist(), rn.tolist()))

    grid = TileGrid(1.0, 0, 0, 10, 1, 1)
    w = spill_from_copc(str(path), str(tmp_path / "w"), grid, compose=compose, observe=observe)
    fo = file_order(path)
    assert seen["gidx"] == [0, 1, 2] and seen["x"] == pytest.approx(fo["X"].tolist())
    assert seen["dtypes"] == (np.uint16, np.uint8)
    assert corvath.read_tile(w.path(0, 0))["cls"].tolist() == [9, 9, 9]
    # The observer sees the points as they are spilled: the composed classes.
    assert seen["observed"] == ([0, 1, 2], pytest.approx(fo["Y"].tolist()), [9, 9, 9], [1, 1, 1])


@pytest.mark.parametrize("buffer", [0.0, 0.5, 2.0, 2.01, 30.0])
def test_strips_give_the_same_regions_from_fewer_bytes(tmp_path, monkeypatch, buffer):
    """Tiles of 10 on a 0.01 lattice, points on the buffer's edges too: with strips of 2 a
    region holds what it holds without, and reads only the strips facing it when the buffer
    fits them."""
    rng = np.random.default_rng(4)
    xy = np.round(rng.uniform(0, 40, (4000, 2)), 2)
    xy[:40] = [[10 - 2.0, 15], [20 + 2.0, 15], [15, 10 - 2.0], [15, 20 + 2.0]] * 10
    grid = TileGrid(1.0, 0, 0, 10, 4, 4)
    read = []
    real_read = corvath._region.read_tile
    monkeypatch.setattr(corvath._region, "read_tile", lambda p, *into: read.append(os.path.getsize(p)) or real_read(p, *into))
    got = {}
    for strip in (0.0, 2.0):
        w = _spilled(tmp_path, xy, grid, strip)
        read.clear()
        got[strip] = (sorted(records_of(w, 1, 1, buffer, SCALES, OFFSETS)["gidx"].tolist()), sum(read))
        # The core's own points are one run of the region, and only they.
        rec, core = corvath.region_records(w, 1, 1, buffer, SCALES, OFFSETS)
        tx, ty = grid.index_of(rec["x"] * 0.01, rec["y"] * 0.01)
        assert np.array_equal(np.flatnonzero((tx == 1) & (ty == 1)), np.arange(rec.size)[core])
    assert got[2.0][0] == got[0.0][0]
    if 0 < buffer <= 2.0:
        assert got[2.0][1] < got[0.0][1] / 2


@pytest.mark.parametrize("strip", [0.0, 2.0])
def test_edge_tiles_reach_as_far_as_their_points_beyond_the_grid(tmp_path, strip):
    """Tiles of 10 over [0, 30)²; the edge tiles also hold the points beyond. A region of an
    edge tile takes its neighbours' points within the buffer (2) of its own, wherever these
    lie, and no farther."""
    grid = TileGrid(1.0, 0, 0, 10, 3, 3)
    xy = [(5, 15), (-20, 19), (-21, 9), (-20, 21), (-20, 22.01), (-22, 21), (-22.01, 21),  # core (0, 1) and around
          (45, 15), (47, 21), (47.01, 21), (25, 8.5)]  # core (2, 1) and around
    w = _spilled(tmp_path, xy, grid, strip)
    assert sorted(records_of(w, 0, 1, 2.0, SCALES, OFFSETS)["gidx"].tolist()) == [0, 1, 2, 3, 5]
    assert sorted(records_of(w, 2, 1, 2.0, SCALES, OFFSETS)["gidx"].tolist()) == [7, 8, 10]

"""The tiled runners against the whole-file route with a stand-in filter whose rule is known:
a radius outlier count."""
import json
import os
import threading
import time

import numpy as np
import pytest

from pointstages import Filter
from pointstages._stage import Filter as FilterStage

import corvath
import quorrin
from quorrin._whole import run_whole_file
from corvath.tests.clouds import scene, write_copc

from .launcher import overlay

RESTORE = Filter.assign(value="Classification = OrigClass", where="OrigClass >= 2")


class Outlier(FilterStage):
    """Noise (7) for points with fewer than min_k others within radius (3D)."""
    NAME = "filters.test_outlier"

    def __init__(self, radius, min_k):
        super().__init__()
        self.radius, self.min_k = radius, min_k

    def filter(self, view, where):
        a = view.array
        p = np.stack([a["X"], a["Y"], a["Z"]], axis=1)
        counts = np.zeros(len(a), dtype=np.int64)
        for s in range(0, len(a), 512):
            d2 = ((p[s:s + 512, None, :] - p[None, :, :]) ** 2).sum(axis=2)
            counts[s:s + 512] = (d2 <= self.radius**2).sum(axis=1) - 1
        a["Classification"][counts < self.min_k] = 7
        return view


@pytest.fixture
def small_tiles(monkeypatch):
    monkeypatch.setattr(corvath._grid, "TILE_POINTS", 400)


def _both(tmp_path, capsys, cloud, op, params, stages, tiled_runner):
    assert tiled_runner(str(cloud), str(tmp_path / "t.ovl"), params, stages, None, None, time.time()) == 0
    tiled = json.loads(capsys.readouterr().out)
    assert run_whole_file(str(cloud), str(tmp_path / "w.ovl"), op, params, stages, None, True, None, time.time()) == 0
    whole = json.loads(capsys.readouterr().out)
    return tiled, whole, overlay(tmp_path / "t.ovl"), overlay(tmp_path / "w.ovl")


def test_tiled_denoise_equals_whole_file(tmp_path, capsys, small_tiles):
    a = scene(3000, seed=4, side=40.0)
    a["Classification"][::50] = 6   # kept whatever the filter says
    cloud = write_copc(tmp_path / "c.copc.laz", a)
    stages = [Filter.ferry(dimensions="Classification=>OrigClass"), Outlier(1.5, 3), RESTORE]
    tiled, whole, t, w = _both(tmp_path, capsys, cloud, "denoise", {"radius": 1.5, "min_k": 3}, stages,
                               quorrin.run_denoise_tiled)
    assert tiled["classes"] == whole["classes"] and "7" in tiled["classes"]
    assert np.array_equal(t, w)


@pytest.mark.parametrize("fail_at", [None, 1, 3])
def test_regions_read_ahead_come_in_tile_order_and_a_failed_read_ends_the_run(tmp_path, small_tiles, monkeypatch,
                                                                              fail_at):
    cloud = write_copc(tmp_path / "c.copc.laz", scene(3000, seed=4, side=40.0))
    read, reads, seen = corvath.region_records, [], []

    def region_records(w, ix, iy, *rest):
        reads.append((ix, iy))
        if len(reads) == fail_at:
            raise OSError("disk gone")
        return read(w, ix, iy, *rest)

    def per_tile(x, y, z, rec, info):
        seen.append(info["bounds"])
        return rec["cls"]

    monkeypatch.setattr(corvath, "region_records", region_records)
    out = tmp_path / "t.ovl"
    threads = set(threading.enumerate())
    if fail_at is None:
        _, grid = quorrin.classify_tiled(str(cloud), str(out), q=1.0, buffer=1.5, compose=None, per_tile=per_tile)
        assert len(reads) > 3 and seen == [grid.bounds(ix, iy) for ix, iy in reads]
    else:
        with pytest.raises(OSError, match="disk gone"):
            quorrin.classify_tiled(str(cloud), str(out), q=1.0, buffer=1.5, compose=None, per_tile=per_tile)
        assert len(seen) == fail_at - 1  # the regions before the failed one, and none after
    assert not os.path.exists(quorrin.spill_workdir(str(out)))
    assert set(threading.enumerate()) == threads  # no reader left behind


def test_a_cloth_too_large_for_one_piece_runs_region_by_region(tmp_path, capsys, monkeypatch):
    import pointstages
    import pointstages.filters.csf as csf

    if "filters.csf" not in pointstages.STAGES:
        pytest.skip("stage layer lacks filters.csf")
    a = scene(24_000, seed=6, side=240.0, low_strays=False)
    a["Y"] = np.random.default_rng(5).uniform(0, 120, a.size)
    cloud = write_copc(tmp_path / "c.copc.laz", a)
    params = {"method": "csf", "resolution": 1.0}
    stages = quorrin.ground_stages(params)
    monkeypatch.setattr(corvath._grid, "TILE_POINTS", 3000)
    _, _, whole_tiled, whole = _both(tmp_path, capsys, cloud, "ground", params, stages, quorrin.run_ground_tiled)
    assert np.array_equal(whole_tiled, whole)
    # Room for a region's cloth (a tile and its buffer), not for the whole one.
    monkeypatch.setattr(csf, "MAX_GRID_CELLS", 20_000)
    assert quorrin.run_ground_tiled(str(cloud), str(tmp_path / "r.ovl"), params, stages, None, None, time.time()) == 0
    assert json.loads(capsys.readouterr().out)["ok"]
    assert (overlay(tmp_path / "r.ovl") == whole).mean() > 0.95


def _header_max_x(path, value):
    """Rewrites the header's max X (byte 179): a header whose box does not hold the points."""
    import struct

    with open(path, "r+b") as f:
        f.seek(179)
        f.write(struct.pack("<d", value))


@pytest.mark.parametrize("case, reads", [
    ("plain", 1),                 # the surface is gathered while the file is spilled
    ("noise at the low corner", 2),  # the header's minimum is not a point the filter takes
    ("every return", 2),          # a return number above its count: the filter takes every return
    ("header box too narrow", 2),
    ("classes and returns of every kind", 1),  # kept classes, first returns left out, numbers of 0
])
def test_tiled_smrf_equals_whole_file_however_its_surface_is_gathered(tmp_path, capsys, monkeypatch, case, reads):
    a = scene(6000, seed=8, side=60.0)
    if case == "noise at the low corner":
        a["X"][0], a["Y"][0], a["Classification"][0] = -3.0, -3.0, 7
    elif case == "every return":
        a["ReturnNumber"][:300], a["NumberOfReturns"][:300] = 1, 2
        a["ReturnNumber"][300], a["NumberOfReturns"][300] = 3, 2
    elif case == "classes and returns of every kind":
        a["Classification"][::7], a["Classification"][3::11], a["Classification"][5::17] = 2, 6, 7
        a["NumberOfReturns"][1::5] = 2       # first of two (not taken) or, below, last of two
        a["ReturnNumber"][6::10] = 2
        a["ReturnNumber"][2::13], a["NumberOfReturns"][4::19] = 0, 0  # read as 1
        a["ReturnNumber"][a["NumberOfReturns"] == 0] = 1  # no return number above its count
        # The header's box stays that of the points taken, so the surface is still gathered.
        ends = [f(a[axis]) for axis in ("X", "Y") for f in (np.argmin, np.argmax)]
        a["Classification"][ends], a["ReturnNumber"][ends], a["NumberOfReturns"][ends] = 1, 1, 1
    cloud = write_copc(tmp_path / "c.copc.laz", a)
    if case == "header box too narrow":
        _header_max_x(cloud, 50.0)
    params = {"method": "smrf"}
    stages = quorrin.ground_stages(params)
    monkeypatch.setattr(corvath._grid, "TILE_POINTS", 1500)
    counted = {"read": 0, "spilled": 0}
    real_read, real_spill = corvath._region.read_tile, corvath._region.spill_from_copc

    def read_tile(p, *into):
        counted["read"] += os.path.getsize(p)
        return real_read(p, *into)

    def spill(*args, **kwargs):
        w = real_spill(*args, **kwargs)
        counted["spilled"] += sum(n for *_, n in w.tiles) * corvath.REC.itemsize
        return w

    monkeypatch.setattr(corvath._region, "read_tile", read_tile)
    monkeypatch.setattr(corvath, "spill_from_copc", spill)
    tiled, whole, t, w = _both(tmp_path, capsys, cloud, "ground", params, stages, quorrin.run_ground_tiled)
    assert np.array_equal(t, w) and "2" in tiled["classes"]
    if case == "classes and returns of every kind":  # the classes kept, the points left out unchanged
        assert np.array_equal(t[a["Classification"] >= 2], a["Classification"][a["Classification"] >= 2])
        assert (t[(a["ReturnNumber"] == 1) & (a["NumberOfReturns"] == 2) & (a["Classification"] < 2)] == 1).all()
    assert counted["read"] == reads * counted["spilled"]


@pytest.mark.parametrize("fails_at", ["first", "last"])
def test_a_failure_while_observing_the_spill_ends_the_run_and_leaves_no_spill(tmp_path, capsys, monkeypatch, fails_at):
    import quorrin._ground_tiled as ground_tiled

    cloud = write_copc(tmp_path / "c.copc.laz", scene(120_000))  # several octree nodes
    monkeypatch.setattr(corvath._region, "SPILL_BATCH_POINTS", 20_000)  # several batches
    params = {"method": "smrf"}
    real = ground_tiled.Kinds.of_points
    calls = []

    def of_points(*args):
        calls.append(1)
        if len(calls) == fail_at:
            raise MemoryError("observer failed")
        return real(*args)

    monkeypatch.setattr(ground_tiled.Kinds, "of_points", of_points)

    def run(name):
        return quorrin.run_ground_tiled(str(cloud), str(tmp_path / name), params, quorrin.ground_stages(params),
                                        None, None, time.time())

    fail_at = 0
    assert run("counted.ovl") == 0 and len(calls) > 2
    (tmp_path / "counted.ovl").unlink()
    fail_at, calls[:] = (1 if fails_at == "first" else len(calls)), []
    assert run("t.ovl") != 0
    assert not json.loads(capsys.readouterr().out.splitlines()[-1])["ok"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.copc.laz"]

"""The tiled runners against the whole-file route with stand-in filters whose rule is known:
a radius outlier count, and the lowest last return of each cell of a grid anchored at the
points' minimum (as the ground filters anchor theirs)."""
import json
import time

import numpy as np
import pytest

from pointstages import Filter
from pointstages._stage import Filter as FilterStage

import corvath
import quorrin
from quorrin._whole import run_whole_file
from corvath.tests.clouds import points, scene, write_copc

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


class LowestInCell(FilterStage):
    """Ground (2) for the lowest class-0 last return of every q-cell counted from the points'
    minimum. The extra alignment point (class 1) moves the minimum but is never chosen."""
    NAME = "filters.test_lowest"

    def __init__(self, q):
        super().__init__()
        self.q = q

    def filter(self, view, where):
        a = view.array
        last = np.flatnonzero((a["ReturnNumber"] >= a["NumberOfReturns"]) & (a["Classification"] == 0))
        cx = np.floor((a["X"][last] - a["X"].min()) / self.q).astype(np.int64)
        cy = np.floor((a["Y"][last] - a["Y"].min()) / self.q).astype(np.int64)
        order = np.lexsort((a["Z"][last], cy, cx))
        key = (cx * 1_000_003 + cy)[order]
        first = np.r_[True, key[1:] != key[:-1]]
        a["Classification"][last[order[first]]] = 2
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


@pytest.mark.parametrize("align, equal", [(True, True), (False, False)], ids=["aligned", "unaligned"])
def test_tiled_cell_rule_matches_whole_file_only_when_aligned(tmp_path, capsys, small_tiles, monkeypatch, align, equal):
    monkeypatch.setattr(quorrin._constants, "ALIGN_ON", align)
    rng = np.random.default_rng(8)
    n = 4000
    x, y = rng.uniform(0.37, 60.37, n), rng.uniform(0.11, 60.11, n)
    rn = np.where(rng.random(n) < 0.3, 1, 2).astype(np.uint8)
    a = points(x, y, rng.normal(0, 1, n), cls=0, rn=rn, nr=2)
    cloud = write_copc(tmp_path / "c.copc.laz", a)
    # Cell edges off the 0.01 lattice of the coordinates: no point lies on an edge, where the
    # two routes' float sums may round apart.
    q = 1.9937
    stages = [Filter.ferry(dimensions="Classification=>OrigClass"), LowestInCell(q), RESTORE]
    _, _, t, w = _both(tmp_path, capsys, cloud, "ground", {"cell": q, "window": 4.0}, stages, quorrin.run_ground_tiled)
    assert np.array_equal(t, w) is equal
    assert set(np.unique(t)) == {0, 2}


@pytest.mark.parametrize("params, q, step", [
    ({}, 1.0, 1.0), ({"elm": True}, 1.0, 10.0), ({"elm": True, "method": "csf"}, 0.5, 10.0),
    ({"elm": True}, 20.0, 20.0), ({"elm": True}, 3.0, 3.0),
], ids=["no-elm", "elm-cell-multiple", "elm-half-metre", "ground-grid-multiple", "no-common-step"])
def test_alignment_step_serves_the_elm_cells_too(params, q, step):
    from quorrin._filters_tiled import alignment_step
    import pointstages

    if params.get("elm") and "filters.elm" not in pointstages.STAGES:
        pytest.skip("stage layer lacks filters.elm")
    assert alignment_step(quorrin.ground_stages(params), q) == step

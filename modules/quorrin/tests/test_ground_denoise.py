"""Ground extraction and noise removal through process.py with the stage layer's filters:
whole-file and tiled, COPC and overlay output, and which points may change class."""
import numpy as np
import pytest

import pointstages
from corvath.tests.clouds import file_order, points, restate_header_box, scene, write_copc
from synthcloud import rough_terrain
from synthcloud.truth import HIGH_NOISE, LOW_NOISE

from .launcher import overlay, result, run

N = 20_000
TILES = {"LV_PROC_TILE_POINTS": "2000"}   # 4 x 4 tiles of 25 m
WHOLE = {"LV_PROC_TILES": "0"}


def _need(*names):
    missing = [n for n in names if n not in pointstages.STAGES]
    if missing:
        pytest.skip(f"stage layer lacks {missing}")


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    a = scene(N, seed=21, side=100.0)
    a["Classification"][::97] = 6
    a["Classification"][::89] = 7
    a["Classification"][::83] = 0
    return write_copc(tmp_path_factory.mktemp("gd") / "c.copc.laz", a)


GROUND_METHODS = [('{}', ["filters.smrf"]), ('{"elm": true}', ["filters.smrf", "filters.elm"]),
                  ('{"method": "csf", "resolution": 1.0}', ["filters.csf"]),
                  ('{"method": "csf", "resolution": 1.0, "elm": true}', ["filters.csf", "filters.elm"])]


def _changed_only_where_allowed(before, after):
    assert not ((before != after) & ~np.isin(before, (0, 1))).any()


@pytest.fixture(scope="module")
def short_header(tmp_path_factory):
    """Level ground on a 1 m lattice over 160 m square, unclassified, whose header box says 40 to
    120 (a copy that kept an older header): the edge tiles take the 40 m beyond. In 2,000-point
    tiles (4 x 4 of 21 m from 40) four 10 m ELM cells beyond the grid, one on each side, straddle
    a tile edge (at 61: the cells lie from the points' minimum, 0.5) with their ground on one
    side and a low point alone in a hole on the other; ELM calls it low only with the ground
    across the edge."""
    g = np.arange(160) + 0.5
    x, y = (v.ravel() for v in np.meshgrid(g, g))
    keep, lows = np.ones(x.size, dtype=bool), []
    for along, across in ((x, y), (y, x)):
        for centre in (15.5, 145.5):
            keep &= ~((along >= centre - 5) & (along < centre + 5) & (across >= 61) & (across < 70.5))
            lows.append((centre, 65.5) if along is x else (65.5, centre))
    lx, ly = np.array(lows).T
    x, y = np.concatenate([x[keep], lx]), np.concatenate([y[keep], ly])
    z = 0.02 * x + 0.01 * y
    z[-lx.size:] -= 5.0
    path = write_copc(tmp_path_factory.mktemp("short") / "c.copc.laz", points(x, y, z, cls=0))
    return restate_header_box(path, 40.0, 40.0, 120.0, 120.0)


# Clouds with the denoise parameters under which their tiles' edges matter.
DENOISE_CLOUDS = [("cloud", '{"radius": 1.5, "min_k": 4}'), ("short_header", '{"radius": 1.5, "min_k": 6}')]


@pytest.mark.parametrize("name, params", DENOISE_CLOUDS, ids=["scene", "short-header"])
def test_tiled_denoise_equals_whole_file(tmp_path, request, name, params):
    _need("filters.outlier")
    cloud = request.getfixturevalue(name)
    rt = result(run(cloud, tmp_path / "t.ovl", "denoise", params, "--overlay-out", env=TILES))
    rw = result(run(cloud, tmp_path / "w.ovl", "denoise", params, "--overlay-out", env=WHOLE))
    rc = result(run(cloud, tmp_path / "d.copc.laz", "denoise", params))
    assert rt["ok"] and rw["ok"] and rc["ok"], (rt, rw, rc)
    t = overlay(tmp_path / "t.ovl")
    assert np.array_equal(t, overlay(tmp_path / "w.ovl"))
    assert np.array_equal(t, file_order(tmp_path / "d.copc.laz")["Classification"])
    assert rt["classes"]["7"] > file_order(cloud)["Classification"].tolist().count(7)
    _changed_only_where_allowed(file_order(cloud)["Classification"], t)


@pytest.fixture(scope="module")
def rough(tmp_path_factory):
    """Rough terrain at 2 points a square metre; its extremes held by points no ground filter
    takes (a first return west, noise south), so the tiles' grids cannot start there."""
    t = rough_terrain(120_000, seed=7, low_noise=0.005, density=2.0)
    a = points(t.x, t.y, t.z, cls=1, rn=t.return_number, nr=t.number_of_returns)
    a["X"][0], a["ReturnNumber"][0], a["NumberOfReturns"][0] = -3.37, 1, 2
    a["Y"][1], a["Classification"][1] = -2.71, 7
    return write_copc(tmp_path_factory.mktemp("rough") / "c.copc.laz", a)


# Clouds with the tile size that cuts them as their fixtures say.
GROUND_CLOUDS = [("rough", "6000"), ("short_header", "2000")]


@pytest.mark.parametrize("name, tile_points", GROUND_CLOUDS, ids=["rough", "short-header"])
@pytest.mark.parametrize("params, filters", GROUND_METHODS, ids=["smrf", "smrf-elm", "csf", "csf-elm"])
def test_ground_tiled_agrees_with_whole_file(tmp_path, request, name, tile_points, params, filters):
    _need(*filters)
    path = request.getfixturevalue(name)
    rt = result(run(path, tmp_path / "t.ovl", "ground", params, "--overlay-out",
                    env={"LV_PROC_TILE_POINTS": tile_points}, timeout=600))
    rw = result(run(path, tmp_path / "w.ovl", "ground", params, "--overlay-out", env=WHOLE, timeout=600))
    rc = result(run(path, tmp_path / "g.copc.laz", "ground", params, timeout=600))
    assert rt["ok"] and rw["ok"] and rc["ok"], (rt, rw, rc)
    t, w = overlay(tmp_path / "t.ovl"), overlay(tmp_path / "w.ovl")
    assert np.array_equal(w, file_order(tmp_path / "g.copc.laz")["Classification"])
    # The surface is the whole file's: every point as in the whole-file run.
    assert np.array_equal(t, w)
    before = file_order(path)["Classification"]
    for got in (t, w):
        assert (got == 2).sum() > before.size // 4
        _changed_only_where_allowed(before, got)


# The tiled route on one tile: tile edges would differ between the two clouds.
ROUTES = {"tiled": ("--overlay-out", {"LV_PROC_TILE_POINTS": "1000000"}), "whole-overlay": ("--overlay-out", WHOLE),
          "whole-copc": (None, {})}


@pytest.fixture(scope="module")
def noisy_pair(tmp_path_factory):
    """Rough terrain whose noise the user has classed (7 low, 18 high, and a few 7 lying on the
    ground), and the same cloud without those points; GpsTime carries each point's number."""
    t = rough_terrain(24_000, seed=9, low_noise=0.01, density=2.0)
    a = points(t.x, t.y, t.z, cls=1, rn=t.return_number, nr=t.number_of_returns)
    a["GpsTime"] = np.arange(a.size)
    a["Classification"][t.kind == LOW_NOISE] = 7
    a["Classification"][t.kind == HIGH_NOISE] = 18
    a["Classification"][::401] = 7
    noise = np.isin(a["Classification"], (7, 18))
    d = tmp_path_factory.mktemp("noisy")
    return write_copc(d / "with.copc.laz", a), write_copc(d / "without.copc.laz", a[~noise])


def _classes_by_number(cloud, out, flag):
    got = overlay(out) if flag else file_order(out)["Classification"]
    c = np.zeros(24_000, np.int16) - 1
    c[file_order(cloud)["GpsTime"].astype(np.int64)] = got
    return c


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("params, filters", GROUND_METHODS, ids=["smrf", "smrf-elm", "csf", "csf-elm"])
def test_classed_noise_takes_no_part_in_the_ground(tmp_path, noisy_pair, params, filters, route):
    _need(*filters)
    flag, env = ROUTES[route]
    got = []
    for cloud in noisy_pair:
        out = tmp_path / (cloud.name + (".ovl" if flag else ".out.copc.laz"))
        r = result(run(cloud, out, "ground", params, *([flag] if flag else []), env=env, timeout=600))
        assert r["ok"], r
        got.append(_classes_by_number(cloud, out, flag))
    with_noise, without = got
    noise = without < 0
    assert np.isin(with_noise[noise], (7, 18)).all()
    assert np.array_equal(with_noise[~noise], without[~noise])
    assert (without == 2).mean() > 0.3


@pytest.mark.parametrize("params, filters", GROUND_METHODS, ids=["smrf", "smrf-elm", "csf", "csf-elm"])
def test_regions_without_last_returns_run_the_stage_list(tmp_path, params, filters):
    """The far half holds only first returns of two: the tiles there find no ground, and the
    stage list still runs on them as on the whole file (the cloth's list sets class 1)."""
    _need(*filters)
    rng = np.random.default_rng(3)
    x, y = rng.uniform(0, 400, 40_000), rng.uniform(0, 100, 40_000)
    far = x > 200
    a = points(x, y, 0.02 * x + rng.normal(0, 0.02, x.size), cls=0, rn=1, nr=np.where(far, 2, 1))
    cloud = write_copc(tmp_path / "c.copc.laz", a)
    rt = result(run(cloud, tmp_path / "t.ovl", "ground", params, "--overlay-out", env={"LV_PROC_TILE_POINTS": "1500"},
                    timeout=600))
    rw = result(run(cloud, tmp_path / "w.ovl", "ground", params, "--overlay-out", env=WHOLE))
    assert rt["ok"] and rw["ok"], (rt, rw)
    far = file_order(cloud)["X"] > 200
    t, w = overlay(tmp_path / "t.ovl"), overlay(tmp_path / "w.ovl")
    assert np.array_equal(t[far], w[far])
    assert rt["classes"].get("0") == rw["classes"].get("0")

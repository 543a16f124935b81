"""Ground extraction and noise removal through process.py with the stage layer's filters:
whole-file and tiled, COPC and overlay output, and which points may change class."""
import numpy as np
import pytest

import pointstages
from corvath.tests.clouds import file_order, scene, write_copc

from .launcher import overlay, result, run

N = 20_000
TILES = {"LV_PROC_TILE_POINTS": "2000"}   # 4 x 4 tiles of 25 m
WHOLE = {"LV_PROC_TILES": "0"}


def _need(*names):
    missing = [n for n in names if n not in pointstages.STAGES]
    if missing:
        pytest.skip(f"stage layer lacks {missing}")


def _cloud(tmp_path_factory, low_strays):
    a = scene(N, seed=21, side=100.0, low_strays=low_strays)
    a["Classification"][::97] = 6
    a["Classification"][::89] = 7
    a["Classification"][::83] = 0
    return write_copc(tmp_path_factory.mktemp("gd") / "c.copc.laz", a)


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    return _cloud(tmp_path_factory, True)


@pytest.fixture(scope="module")
def clean_cloud(tmp_path_factory):
    """Without points far below the ground, on which the cloth would hang without ELM."""
    return _cloud(tmp_path_factory, False)


def _changed_only_where_allowed(before, after, op):
    moved = before != after
    allowed = np.isin(before, (0, 1))
    if op == "ground":
        allowed |= (before == 7) & (after == 2)   # noise the filter calls ground becomes ground
    assert not (moved & ~allowed).any()


def test_tiled_denoise_equals_whole_file(tmp_path, cloud):
    _need("filters.outlier")
    params = '{"radius": 1.5, "min_k": 4}'
    rt = result(run(cloud, tmp_path / "t.ovl", "denoise", params, "--overlay-out", env=TILES))
    rw = result(run(cloud, tmp_path / "w.ovl", "denoise", params, "--overlay-out", env=WHOLE))
    rc = result(run(cloud, tmp_path / "d.copc.laz", "denoise", params))
    assert rt["ok"] and rw["ok"] and rc["ok"], (rt, rw, rc)
    t = overlay(tmp_path / "t.ovl")
    assert np.array_equal(t, overlay(tmp_path / "w.ovl"))
    assert np.array_equal(t, file_order(tmp_path / "d.copc.laz")["Classification"])
    assert rt["classes"]["7"] > file_order(cloud)["Classification"].tolist().count(7)
    _changed_only_where_allowed(file_order(cloud)["Classification"], t, "denoise")


@pytest.mark.parametrize("params, filters, clean", [
    ('{}', ["filters.smrf"], False),
    ('{"elm": true}', ["filters.smrf", "filters.elm"], False),
    ('{"method": "csf", "resolution": 1.0}', ["filters.csf"], True),
    ('{"method": "csf", "elm": true}', ["filters.csf", "filters.elm"], False),
], ids=["smrf", "smrf-elm", "csf", "csf-elm"])
def test_ground_tiled_agrees_with_whole_file(tmp_path, request, params, filters, clean):
    _need(*filters)
    cloud = request.getfixturevalue("clean_cloud" if clean else "cloud")
    rt = result(run(cloud, tmp_path / "t.ovl", "ground", params, "--overlay-out", env=TILES, timeout=600))
    rw = result(run(cloud, tmp_path / "w.ovl", "ground", params, "--overlay-out", env=WHOLE, timeout=600))
    rc = result(run(cloud, tmp_path / "g.copc.laz", "ground", params, timeout=600))
    assert rt["ok"] and rw["ok"] and rc["ok"], (rt, rw, rc)
    t, w = overlay(tmp_path / "t.ovl"), overlay(tmp_path / "w.ovl")
    assert np.array_equal(w, file_order(tmp_path / "g.copc.laz")["Classification"])
    agreement = float((t == w).mean())
    print(f"ground {params}: tiled agrees with whole-file on {agreement:.4%} of the points")
    assert agreement > 0.95
    before = file_order(cloud)["Classification"]
    for got in (t, w):
        assert (got == 2).sum() > N // 4
        _changed_only_where_allowed(before, got, "ground")

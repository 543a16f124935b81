"""The octree under brandel's names: copc_octree's functions and settings, its refusals raised
as BrandelError in the octree's own words (callers tell brandel's refusals by that class)."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import brandel
import copc_octree
from brandel import _octree

ROOT = Path(__file__).resolve().parents[3]

@pytest.mark.parametrize("face,octree,args,kwargs,words", [
    pytest.param(brandel.assign_nodes, copc_octree.assign_nodes, (np.zeros((4, 2)), (0, 0, 0), 1.0), {},
                 r"xyz の形 は \(n, 3\) が必要ですが、\(4, 2\) です", id="xyz-columns"),
    pytest.param(brandel.assign_nodes, copc_octree.assign_nodes, (np.zeros((4, 3)), (0, 0, 0), 1.0), {"grid": 0},
                 "grid", id="grid-zero-refused-by-the-core"),
    pytest.param(brandel.choose_cube, copc_octree.choose_cube, ([0, 0], [1, 1]), {},
                 r"mins の形 は \(3,\) が必要ですが、\(2,\) です", id="cube-two-axes"),
    pytest.param(_octree._assign_spans, copc_octree.assign_spans,
                 (np.zeros((4, 3)), (0, 0, 0), 0.0, 128, 100000, 16, 0, None), {}, "halfsize",
                 id="spans-halfsize-zero"),
])
def test_refusals_are_brandel_errors_in_the_octree_words(face, octree, args, kwargs, words):
    with pytest.raises(copc_octree.OctreeError, match=words) as own:
        octree(*args, **kwargs)
    with pytest.raises(brandel.BrandelError) as given:
        face(*args, **kwargs)
    assert str(given.value) == str(own.value)


def load_settings(env: dict[str, str]) -> subprocess.CompletedProcess:
    code = ("import inspect, brandel; d = inspect.signature(brandel.assign_nodes).parameters;"
            "print(brandel.GRID, brandel.MAX_NODE, brandel.MAX_DEPTH, brandel.TILE_POINTS, d['grid'].default,"
            " d['max_node'].default)")
    clean = {k: v for k, v in os.environ.items() if k not in ("LV_GRID", "LV_MAX_NODE", "LV_TILE_POINTS")}
    return subprocess.run([sys.executable, "-c", code], env={**clean, **env}, capture_output=True, text=True,
                          cwd=ROOT)


@pytest.mark.parametrize("env,printed", [
    pytest.param({}, "128 100000 16 2000000 128 100000", id="defaults"),
    pytest.param({"LV_GRID": " 64 ", "LV_MAX_NODE": "+500", "LV_TILE_POINTS": "10"}, "64 500 16 10 64 500",
                 id="set"),
])
def test_settings_from_environment(env, printed):
    run = load_settings(env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == printed


def test_malformed_tile_points_fails_loading():
    run = load_settings({"LV_TILE_POINTS": "x"})
    assert run.returncode != 0 and "SettingError: 設定（環境変数）LV_TILE_POINTS の値「x」は使えません" in run.stderr

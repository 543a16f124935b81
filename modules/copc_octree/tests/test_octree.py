"""The octree: the C++ assignment against a numpy transcription of its rules, and
the properties a COPC octree relies on, on generated clouds of several shapes and sizes."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import laspy
import numpy as np
import pytest

import copc_octree
from synthcloud import generate

ROOT = Path(__file__).resolve().parents[3]


def numpy_assign(xyz: np.ndarray, center, halfsize: float, grid: int, max_node: int,
                 max_depth: int = 16, leaf_min_depth: int = 0) -> list:
    """The rules in whole-array numpy, node by node: the oracle for the C++ core."""
    root_min = np.array([center[i] - halfsize for i in range(3)], dtype=np.float64)
    result = []
    work = [((0, 0, 0, 0), np.arange(len(xyz), dtype=np.int64))]
    while work:
        (d, x, y, z), idx = work.pop()
        side = 2.0 * halfsize / (2 ** d)
        nmin = root_min + np.array([x, y, z]) * side
        if (len(idx) <= max_node and d >= leaf_min_depth) or d >= max_depth:
            result.append(((d, x, y, z), idx))
            continue
        cells = np.clip(np.floor((xyz[idx] - nmin) / (side / grid)).astype(np.int64), 0, grid - 1)
        numbers = (cells[:, 0] * grid + cells[:, 1]) * grid + cells[:, 2]
        _, first = np.unique(numbers, return_index=True)
        keep = np.zeros(len(idx), dtype=bool)
        keep[first] = True
        result.append(((d, x, y, z), idx[keep]))
        rest = idx[~keep]
        if len(rest) == 0:
            continue
        gi = np.floor((xyz[rest] - root_min) / (side / 2.0)).astype(np.int64)
        off = np.clip(gi - 2 * np.array([x, y, z]), 0, 1)
        code = off[:, 0] | (off[:, 1] << 1) | (off[:, 2] << 2)
        for b in range(8):
            sel = rest[code == b]
            if len(sel):
                work.append(((d + 1, 2 * x + (b & 1), 2 * y + ((b >> 1) & 1), 2 * z + ((b >> 2) & 1)), sel))
    return sorted(result, key=lambda node: node[0])


def check_invariants(nodes: list, xyz: np.ndarray, center, halfsize: float, grid: int,
                     max_depth: int = 16) -> None:
    keys = [key for key, _ in nodes]
    assert keys == sorted(set(keys)), "keys not ascending or repeated"
    assert keys[0] == (0, 0, 0, 0)
    every = np.concatenate([idx for _, idx in nodes])
    assert np.array_equal(np.sort(every), np.arange(len(xyz))), "a point missing or twice"
    known = set(keys)
    parents = {(d - 1, x // 2, y // 2, z // 2) for d, x, y, z in keys if d > 0}
    root_min = np.asarray(center, dtype=np.float64) - halfsize
    for (d, x, y, z), idx in nodes:
        assert idx.dtype == np.int64 and np.all(np.diff(idx) > 0)
        assert d <= max_depth
        assert len(idx) > 0 or (len(xyz) == 0 and d == 0)
        assert d == 0 or (d - 1, x // 2, y // 2, z // 2) in known, f"no parent for {(d, x, y, z)}"
        side = 2.0 * halfsize / 2 ** d
        if (d, x, y, z) in parents and len(idx):
            # Sampled: one point per cell of the node's lattice.
            nmin = root_min + np.array([x, y, z]) * side
            cells = np.clip(np.floor((xyz[idx] - nmin) / (side / grid)).astype(np.int64), 0, grid - 1)
            assert len(np.unique(cells, axis=0)) == len(idx), f"two points in one cell of {(d, x, y, z)}"


def synth_xyz(tmp_path_factory, points: int, fmt: int) -> np.ndarray:
    path = tmp_path_factory.mktemp("synth") / f"cloud_{points}.las"
    generate(path, points, fmt=fmt, seed=5, chunk_points=997)
    las = laspy.read(path)
    return np.column_stack((las.x, las.y, las.z)).astype(np.float64)


def cloud(shape: str, points: int, tmp_path_factory) -> np.ndarray:
    rng = np.random.default_rng(points)
    if shape == "synth":
        return synth_xyz(tmp_path_factory, points, 6)
    if shape == "identical":
        return np.full((points, 3), 12.5)
    if shape == "plane":
        xyz = rng.random((points, 3)) * 100.0
        xyz[:, 2] = 3.0
        return xyz
    return rng.random((points, 3))


CLOUDS = [
    # shape, points, grid, max_node, leaf_min_depth
    pytest.param("uniform", 0, 128, 100000, 0, id="empty"),
    pytest.param("uniform", 0, 128, 100000, 2, id="empty-tile-level-2"),
    pytest.param("uniform", 1, 128, 100000, 0, id="one-point"),
    pytest.param("uniform", 1, 4, 0, 2, id="one-point-sampled"),
    pytest.param("identical", 3000, 128, 1000, 0, id="identical-chain"),
    pytest.param("identical", 500, 8, 10, 0, id="identical-to-max-depth"),
    pytest.param("plane", 20000, 16, 300, 0, id="plane"),
    pytest.param("synth", 30011, 32, 2000, 0, id="synth-prime-size"),
    pytest.param("synth", 40000, 128, 100000, 2, id="synth-tile-level-2"),
    pytest.param("synth", 50000, 8, 64, 1, id="synth-deep"),
]


@pytest.mark.parametrize("shape,points,grid,max_node,leaf_min_depth", CLOUDS)
def test_assignment_matches_rules_and_invariants(shape, points, grid, max_node, leaf_min_depth,
                                                 tmp_path_factory):
    xyz = cloud(shape, points, tmp_path_factory)
    if len(xyz):
        center, half = copc_octree.choose_cube(xyz.min(axis=0), xyz.max(axis=0))
    else:
        center, half = (0.5, 0.5, 0.5), 0.5
    before = xyz.copy()
    got = copc_octree.assign_nodes(xyz, center, half, grid, max_node, leaf_min_depth=leaf_min_depth)
    assert np.array_equal(xyz, before), "xyz modified"
    want = numpy_assign(xyz, center, half, grid, max_node, leaf_min_depth=leaf_min_depth)
    assert [k for k, _ in got] == [k for k, _ in want]
    for (key, a), (_, b) in zip(got, want):
        assert np.array_equal(a, b), key
    check_invariants(got, xyz, center, half, grid)
    single = copc_octree.assign_nodes(xyz, center, half, grid, max_node, leaf_min_depth=leaf_min_depth, threads=1)
    assert all(ka == kb and np.array_equal(a, b) for (ka, a), (kb, b) in zip(got, single))


def test_identical_points_form_a_chain():
    nodes = copc_octree.assign_nodes(np.full((7, 3), 2.0), (2.5, 2.5, 2.5), 0.5, grid=128, max_node=4)
    assert [(key[0], idx.tolist()) for key, idx in nodes] == [(0, [0]), (1, [1]), (2, [2]), (3, [3, 4, 5, 6])]


@pytest.mark.parametrize("mins,maxs,center,half", [
    pytest.param((1, 2, 3), (1, 2, 3), (1.5, 2.5, 3.5), 0.5, id="no-extent"),
    pytest.param((0, 0, 0), (10, 4, 2), (5.0, 5.0, 5.0), 5.0, id="extents-10-4-2"),
    pytest.param(np.array([5.0, 5, 5]), [1, 1, 1], (5.5, 5.5, 5.5), 0.5, id="inverted"),
])
def test_choose_cube(mins, maxs, center, half):
    got_center, got_half = copc_octree.choose_cube(mins, maxs)
    assert got_center == center and got_half == half
    assert all(type(v) is float for v in (*got_center, got_half))


@pytest.mark.parametrize("call,mentions", [
    pytest.param(lambda: copc_octree.assign_nodes(np.zeros((4, 2)), (0, 0, 0), 1.0), "xyz の形", id="xyz-columns"),
    pytest.param(lambda: copc_octree.assign_nodes(np.zeros(6), (0, 0, 0), 1.0), "xyz の形", id="xyz-flat"),
    pytest.param(lambda: copc_octree.assign_nodes(np.zeros((4, 3)), (0, 0, 0), 1.0, grid=0), "grid", id="grid-zero"),
    pytest.param(lambda: copc_octree.assign_nodes(np.zeros((4, 3)), (0, 0, 0), 0.0), "halfsize", id="halfsize-zero"),
    pytest.param(lambda: copc_octree.assign_nodes(np.array([[0, 0, 0], [np.nan, 0, 0]]), (0, 0, 0), 1.0),
                 "xyz の 1 行目", id="nan-row"),
    pytest.param(lambda: copc_octree.assign_nodes(np.zeros((4, 3)), (0, 0, 0), 1.0, threads=0), "threads",
                 id="threads-zero"),
    pytest.param(lambda: copc_octree.choose_cube([0, 0], [1, 1]), "mins の形", id="cube-two-axes"),
])
def test_refused_arguments_name_the_argument(call, mentions):
    with pytest.raises(copc_octree.OctreeError, match=mentions):
        call()


def test_center_with_fewer_than_three_entries_fails():
    with pytest.raises(IndexError):
        copc_octree.assign_nodes(np.zeros((2, 3)), (0.0, 0.0), 1.0)


def test_float64_input_is_not_copied_and_other_dtypes_are_converted():
    xyz = np.random.default_rng(1).random((1000, 3)).astype(np.float32)
    as64 = xyz.astype(np.float64)
    got = copc_octree.assign_nodes(xyz, (0.5, 0.5, 0.5), 0.5, grid=4, max_node=10)
    want = copc_octree.assign_nodes(as64, (0.5, 0.5, 0.5), 0.5, grid=4, max_node=10)
    assert all(np.array_equal(a, b) for (_, a), (_, b) in zip(got, want))


def load_settings(env: dict[str, str]) -> subprocess.CompletedProcess:
    code = ("import inspect, copc_octree; d = inspect.signature(copc_octree.assign_nodes).parameters;"
            "print(copc_octree.GRID, copc_octree.MAX_NODE, copc_octree.MAX_DEPTH, d['grid'].default,"
            " d['max_node'].default, d['max_depth'].default)")
    clean = {k: v for k, v in os.environ.items() if k not in ("LV_GRID", "LV_MAX_NODE")}
    return subprocess.run([sys.executable, "-c", code], env={**clean, **env}, capture_output=True, text=True,
                          cwd=ROOT)


@pytest.mark.parametrize("env,printed", [
    pytest.param({}, "128 100000 16 128 100000 16", id="defaults"),
    pytest.param({"LV_GRID": " 64 ", "LV_MAX_NODE": "+500"}, "64 500 16 64 500 16", id="set"),
])
def test_settings_from_environment(env, printed):
    run = load_settings(env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == printed


@pytest.mark.parametrize("name,value", [("LV_GRID", ""), ("LV_MAX_NODE", "1e5")])
def test_malformed_setting_fails_loading(name, value):
    run = load_settings({name: value})
    assert run.returncode != 0 and f"SettingError: 設定（環境変数）{name} の値「{value}」は使えません" in run.stderr


INT64_MAX = 2**63 - 1


def test_the_node_size_setting_takes_what_the_core_takes():
    """The core holds max_node as a signed 64-bit count: its largest value is taken, one more
    is refused when the module loads, naming the variable (it once failed at the first
    assignment, as an unexpected error)."""
    refused = load_settings({"LV_MAX_NODE": str(INT64_MAX + 1)})
    assert refused.returncode != 0 and (f"SettingError: 設定（環境変数）LV_MAX_NODE の値「{INT64_MAX + 1}」は使えません。"
                                        f"0 以上 {INT64_MAX} 以下の整数にするか") in refused.stderr
    taken = load_settings({"LV_MAX_NODE": str(INT64_MAX)})
    assert taken.returncode == 0 and taken.stdout.split()[1] == str(INT64_MAX), taken.stderr
    ((key, positions),) = copc_octree.assign_nodes(np.zeros((3, 3)), (0.5, 0.5, 0.5), 0.5, max_node=INT64_MAX)
    assert key == (0, 0, 0, 0) and positions.tolist() == [0, 1, 2]
    with pytest.raises(TypeError):
        copc_octree.assign_nodes(np.zeros((3, 3)), (0.5, 0.5, 0.5), 0.5, max_node=INT64_MAX + 1)


@pytest.mark.parametrize("xyz", [
    pytest.param(np.zeros((4, 3), dtype=np.float32), id="float32"),
    pytest.param(np.asfortranarray(np.zeros((4, 3))), id="fortran-order"),
])
def test_core_refuses_arrays_it_would_have_to_copy(xyz):
    from copc_octree import _core

    with pytest.raises(TypeError):
        _core.assign_nodes(xyz, np.zeros(3), 1.0, 128, 100000, 16, 0, 1)


def test_core_names_a_wrong_shape():
    from copc_octree import _core

    with pytest.raises(ValueError, match=r"xyz の形 は \(n, 3\) が必要ですが、\(4, 2\) です"):
        _core.assign_nodes(np.zeros((4, 2)), np.zeros(3), 1.0, 128, 100000, 16, 0, 1)

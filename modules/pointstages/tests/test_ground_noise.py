"""filters.smrf, filters.csf, filters.elm and filters.outlier: their rules on small hand-made
clouds, their options and the input they refuse."""
from __future__ import annotations

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from pointstages import Filter, StageError
from pointstages import _core as core
from pointstages.tests.samples import run

DTYPE = [("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Classification", "u1"), ("ReturnNumber", "u1"),
         ("NumberOfReturns", "u1")]
GROUND, OTHER, NOISE = 2, 1, 7


def points(xyz: np.ndarray, cls: int = 1) -> np.ndarray:
    arr = np.zeros(len(xyz), dtype=DTYPE)
    arr["X"], arr["Y"], arr["Z"] = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    arr["Classification"] = cls
    arr["ReturnNumber"] = arr["NumberOfReturns"] = 1
    return arr


def field(side: float, spacing: float = 0.5, height=lambda x, y: 0 * x) -> np.ndarray:
    """Points on a square grid of `side` metres, at `spacing`, with height(x, y)."""
    g = np.arange(0, side, spacing) + spacing / 2
    x, y = (a.ravel() for a in np.meshgrid(g, g))
    return np.c_[x, y, height(x, y)]


def block(x0: float, y0: float, side: float, z: float, spacing: float = 0.5) -> np.ndarray:
    xyz = field(side, spacing)
    return np.c_[xyz[:, 0] + x0, xyz[:, 1] + y0, np.full(len(xyz), z)]


def outside(xyz: np.ndarray, x0: float, y0: float, side: float) -> np.ndarray:
    """The points of `xyz` outside the square [x0, x0 + side) × [y0, y0 + side)."""
    inside = (xyz[:, 0] >= x0) & (xyz[:, 0] < x0 + side) & (xyz[:, 1] >= y0) & (xyz[:, 1] < y0 + side)
    return xyz[~inside]


# Terrain points (expected ground) and object points (expected other) of each hand-made scene.
SCENES = {
    "flat": (field(40), np.empty((0, 3))),
    "slope": (field(40, height=lambda x, y: 0.2 * x), np.empty((0, 3))),
    "step": (field(40, height=lambda x, y: np.where(x > 20, 0.3, 0.0)), np.empty((0, 3))),
    "roof": (outside(field(40), 14, 14, 10), block(14, 14, 10, 6.0)),  # a 10 m building, no ground under it
    "low outlier": (field(40), np.array([[20.1, 20.1, -6.0]])),
    # A hole of 10 × 10 m without points: its cells are filled from around it.
    "hole": (outside(field(40, height=lambda x, y: 0.1 * y), 15, 15, 10), np.empty((0, 3))),
}


def scene(name: str) -> tuple[np.ndarray, int]:
    terrain, objects = SCENES[name]
    return points(np.r_[terrain, objects]), len(terrain)


@pytest.mark.parametrize("stage", [Filter.smrf(), Filter.csf(resolution=0.5, threshold=0.3)], ids=["smrf", "csf"])
@pytest.mark.parametrize("name", list(SCENES))
def test_ground_rules_on_hand_made_scenes(stage, name: str) -> None:
    arr, n_terrain = scene(name)
    if stage.NAME == "filters.csf" and name == "low outlier":
        pytest.skip("a cloth laid over the upturned cloud rests on the low point: CSF has no low-outlier rule")
    cls = run(arr, stage)["Classification"]
    assert np.all(cls[:n_terrain] == GROUND)
    assert np.all(cls[n_terrain:] == OTHER)


@pytest.mark.parametrize("stage", [Filter.smrf, Filter.csf], ids=["smrf", "csf"])
def test_ignore_and_returns_leave_points_alone(stage) -> None:
    arr, n = scene("roof")
    arr["Classification"][n:] = 6  # the roof, ignored: it neither becomes ground nor shapes the surface
    first = np.arange(0, n, 7)
    arr["ReturnNumber"][first], arr["NumberOfReturns"][first] = 1, 2  # first of two: not considered
    out = run(arr, stage(ignore="Classification[6:6]"))["Classification"]
    assert np.all(out[n:] == 6)
    assert np.all(out[first] == 1)
    rest = np.setdiff1d(np.arange(n), first)
    assert np.all(out[rest] == GROUND)


def test_returns_are_not_filtered_when_the_numbers_cannot_tell() -> None:
    arr, n = scene("flat")
    arr["ReturnNumber"][::3] = 0  # a 0 anywhere: every point is considered, as the reference does
    arr["NumberOfReturns"][::3] = 2
    assert np.all(run(arr, Filter.smrf())["Classification"] == GROUND)


def test_where_limits_the_points_taken() -> None:
    arr, n = scene("roof")
    out = run(arr, Filter.smrf(where="X < 10"))["Classification"]
    taken = arr["X"] < 10
    assert np.all(out[taken] == GROUND) and np.all(out[~taken] == 1)


def test_smrf_window_smaller_than_a_roof_keeps_its_middle_as_ground() -> None:
    arr, n = scene("roof")
    out = run(arr, Filter.smrf(window=2.0))["Classification"]
    assert np.count_nonzero(out[n:] == GROUND) > 0  # a 10 m roof outlasts a 2 m opening


@pytest.mark.parametrize(
    "heights, expected",
    [
        ([0.0, 0.2, 0.4], [0, 0, 0]),          # no gap above the threshold
        ([-5.0, 0.0, 0.2], [NOISE, 0, 0]),     # one low point
        ([-9.0, -5.0, 0.0], [NOISE, NOISE, 0]),  # marked while the gap to the next one up stays large
        ([-5.0, -4.5, 0.0], [0, 0, 0]),        # the lowest is close to the next one: the walk stops
        ([3.0], [0]),                          # a lone point
    ],
)
def test_elm_rule_in_one_cell(heights: list[float], expected: list[int]) -> None:
    xyz = np.c_[np.linspace(1, 2, len(heights)), np.linspace(1, 2, len(heights)), heights]
    assert list(run(points(xyz, 0), Filter.elm())["Classification"]) == expected


def test_elm_cells_are_separate() -> None:
    xyz = np.array([[1, 1, 0.0], [2, 2, 5.0], [15, 1, -3.0], [16, 2, -3.2]])
    assert list(run(points(xyz, 0), Filter.elm(cell=10, **{"class": 100}))["Classification"]) == [100, 0, 0, 0]


SIX = np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0], [0.1, 0.1, 0], [5, 5, 0], [-5, 5, 0]], dtype=float)


@pytest.mark.parametrize(
    "min_k, expected",
    [
        (3, [0, 0, 0, 0, NOISE, NOISE]),  # the four clustered see three others each
        (4, [0, 0, 0, 0, 0, 0]),          # no inlier at all: nothing changes
    ],
)
def test_radius_outlier_rule(min_k: int, expected: list[int]) -> None:
    out = run(points(SIX, 0), Filter.outlier(method="radius", radius=0.5, min_k=min_k))
    assert list(out["Classification"]) == expected


def test_statistical_outlier_marks_the_far_point() -> None:
    xyz = np.r_[field(10, 1.0), [[50.0, 50.0, 0.0]]]
    out = run(points(xyz, 0), Filter.outlier())["Classification"]
    assert out[-1] == NOISE and np.count_nonzero(out == NOISE) == 1


@pytest.mark.parametrize(
    "stage, option, value",
    [
        ("smrf", "cell", 0), ("smrf", "cell", -1.0), ("smrf", "cell", float("nan")), ("smrf", "cell", float("inf")),
        ("smrf", "window", 0), ("smrf", "window", float("nan")), ("smrf", "slope", -0.1),
        ("smrf", "threshold", float("inf")), ("smrf", "returns", "second"), ("smrf", "ignore", "Classification"),
        ("csf", "resolution", 0), ("csf", "resolution", float("nan")), ("csf", "rigidness", -1),
        ("csf", "step", 0), ("csf", "hdiff", -1), ("csf", "iterations", -5),
        ("elm", "cell", 0), ("elm", "cell", float("-inf")), ("elm", "class", 300),
        ("outlier", "radius", 0), ("outlier", "radius", float("nan")), ("outlier", "min_k", 0),
        ("outlier", "method", "nearest"), ("outlier", "mean_k", 0),
        ("smrf", "anchor_x", float("inf")), ("csf", "anchor_y", float("-inf")), ("elm", "anchor_x", float("inf")),
    ],
)
def test_bad_options_are_refused_before_any_work(stage: str, option: str, value: object) -> None:
    with pytest.raises(StageError, match=f"filters.{stage}.*{option}"):
        run(points(SIX), getattr(Filter, stage)(**{option: value}))


@pytest.mark.parametrize("hdiff, smooth, bank_is_ground", [(0.3, True, False), (1.5, True, True), (1.5, False, False)])
def test_csf_hdiff_is_the_slope_smoothing_threshold(hdiff: float, smooth: bool, bank_is_ground: bool) -> None:
    # A 45° bank the stiff cloth cannot follow; smoothing pins it where neighbouring particles
    # differ by less than hdiff (here 1 m per 1 m particle).
    arr = points(field(60, height=lambda x, y: np.where(x > 30, x - 30, 0.0)))
    out = run(arr, Filter.csf(hdiff=hdiff, smooth=smooth))["Classification"]
    assert np.all(out[arr["X"] < 29] == GROUND)
    assert np.all(out[arr["X"] > 35] == GROUND) == bank_is_ground


def _rough(n: int, seed: int) -> np.ndarray:
    """Hills with boxes on them and a few low points, off every grid's lines."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0.013, 90.013, n), rng.uniform(0.007, 90.007, n)
    z = 3 * np.sin(x / 9) * np.cos(y / 7) + 0.2 * x
    z[(np.mod(x, 30) < 12) & (np.mod(y, 30) < 9)] += 6
    z[rng.random(n) < 0.01] -= 1.6
    return points(np.c_[x, y, z])


@pytest.mark.parametrize("stage, options, least", [
    ("smrf", {"window": 6.0}, 1.0), ("elm", {"cell": 5.0}, 1.0), ("csf", {"resolution": 1.0}, 0.998),
])
def test_a_part_anchored_at_the_whole_clouds_minimum_has_its_cells(stage, options, least) -> None:
    # The part reaches well beyond its middle (the filters' reach), so only the grid can differ.
    whole = _rough(40_000, 3)
    out = run(whole, getattr(Filter, stage)(**options))["Classification"]
    part = (whole["X"] > 10.5) & (whole["Y"] > 15.2)
    middle = (whole["X"] > 50) & (whole["X"] < 70) & (whole["Y"] > 50) & (whole["Y"] < 70)
    agree = {}
    for anchored in (False, True):
        a = {"anchor_x": whole["X"].min(), "anchor_y": whole["Y"].min()} if anchored else {}
        got = run(whole[part], getattr(Filter, stage)(**options, **a))["Classification"]
        agree[anchored] = float((got[middle[part]] == out[part & middle]).mean())
    assert agree[True] >= least and agree[False] < agree[True]


def test_an_unknown_option_is_refused() -> None:
    with pytest.raises(StageError, match="Unexpected argument 'height'"):
        Filter.csf(height=1)


STAGES = [Filter.smrf, Filter.csf, Filter.elm, lambda: Filter.outlier(method="radius")]


@pytest.mark.parametrize("make", STAGES, ids=["smrf", "csf", "elm", "outlier"])
@pytest.mark.parametrize(
    "xyz",
    [
        np.empty((0, 3)),
        np.array([[5.0, 5.0, 5.0]]),
        np.full((50, 3), 3.0),
        np.c_[np.linspace(0, 60, 200), np.zeros(200), np.linspace(0, 3, 200)],  # a grid one cell high
        np.c_[np.zeros(200), np.linspace(0, 60, 200), np.zeros(200)],  # a grid one cell wide
        np.array([[np.nan, 0, 0], [0, np.inf, 0], [1, 1, 1], [1.2, 1, 1], [1, 1.2, 1]]),
    ],
    ids=["empty", "one point", "identical", "one row", "one column", "not finite"],
)
def test_degenerate_clouds(make, xyz: np.ndarray) -> None:
    arr = points(xyz, 0)
    out = run(arr, make())["Classification"]
    bad = ~np.isfinite(xyz).all(axis=1)
    assert np.all(out[bad] == 0)  # points without finite coordinates are left alone


@pytest.mark.parametrize("make", [lambda: Filter.smrf(cell=0.5), lambda: Filter.csf(resolution=0.5),
                                  lambda: Filter.elm(cell=0.5)], ids=["smrf", "csf", "elm"])
def test_a_cloud_1000_km_wide_at_a_half_metre_cell_is_refused(make) -> None:
    arr = points(np.array([[0.0, 0, 0], [1.0e6, 1.0e6, 0], [5e5, 5e5, 1]]))
    with pytest.raises(StageError, match="セル"):
        run(arr, make())


def test_same_classes_on_one_and_many_threads() -> None:
    # 400 × 400 cells and 140 000 points: work for a team of four in every core.
    rng = np.random.default_rng(3)
    n = 140_000
    x, y = rng.uniform(0, 400, n), rng.uniform(0, 400, n)
    z = 0.1 * x + np.sin(y / 15) + np.where(rng.random(n) < 0.3, rng.uniform(0, 12, n), 0)
    calls = {
        "smrf": lambda t: core.smrf_ground(x, y, z, cell=1.0, slope=0.15, window=18.0, threshold=0.5, scalar=1.25,
                                           max_cells=1 << 25, threads=t),
        "elm": lambda t: core.elm_low(x, y, z, cell=2.0, threshold=1.0, max_cells=1 << 25, threads=t),
        "outlier": lambda t: core.radius_outliers(x, y, z, radius=1.0, min_k=3, threads=t),
    }
    for name, call in calls.items():
        assert np.array_equal(call(1), call(4)), name
        assert np.array_equal(call(4), call(4)), name


def test_core_refuses_wrong_arrays() -> None:
    x = np.zeros(4)
    with pytest.raises(TypeError):
        core.radius_outliers(x.astype(np.float32), x, x, radius=1.0, min_k=1, threads=1)
    with pytest.raises(ValueError, match="y"):
        core.radius_outliers(x, np.zeros(3), x, radius=1.0, min_k=1, threads=1)


AUTHORS_CSF = """
import json, sys
import numpy as np, CSF
xyz = np.load(sys.argv[1])
out = {}
for smooth in (False, True):
    for rigidness in (1, 2, 3):
        c = CSF.CSF()
        c.params.bSloopSmooth, c.params.cloth_resolution, c.params.rigidness = smooth, 1.0, rigidness
        c.params.time_step, c.params.class_threshold, c.params.interations = 0.65, 0.5, 500
        c.setPointCloud(xyz)
        g, ng = CSF.VecInt(), CSF.VecInt()
        c.do_filtering(g, ng, False)
        out[f"{smooth} {rigidness}"] = list(g)
sys.stderr.write(json.dumps(out))
"""


@pytest.mark.parametrize(
    ("n", "width", "depth"),
    [(30_000, 100, 75), pytest.param(200_000, 400, 300, marks=pytest.mark.slow)],
    ids=["30k", "200k"],  # the larger cloth's rows are wide enough for a team of four
)
def test_csf_agrees_with_the_authors_package(tmp_path, n: int, width: float, depth: float) -> None:
    """The authors' library, on one thread (its threaded constraint sweep races), gives the same
    ground set as ours on four."""
    pytest.importorskip("CSF")
    rng = np.random.default_rng(0)
    x, y = rng.uniform(0, width, n), rng.uniform(0, depth, n)
    z = 0.05 * x + 3 * np.sin(y / 20) + rng.normal(0, 0.05, n)
    lifted = rng.random(n) < 0.3
    z[lifted] += rng.uniform(0.5, 15, lifted.sum())
    np.save(tmp_path / "xyz.npy", np.c_[x, y, z])
    done = subprocess.run([sys.executable, "-c", AUTHORS_CSF, str(tmp_path / "xyz.npy")], capture_output=True,
                          text=True, env={**os.environ, "OMP_NUM_THREADS": "1"}, timeout=300, check=True)
    theirs = json.loads(done.stderr)
    for key, ground in theirs.items():
        smooth, rigidness = key.split()
        ref = np.zeros(n, dtype=bool)
        ref[np.asarray(ground, dtype=np.int64)] = True
        ours = core.csf_ground(x, y, z, resolution=1.0, threshold=0.5, hdiff=0.3, step=0.65,
                               rigidness=int(rigidness), iterations=500, smooth=smooth == "True",
                               max_cells=1 << 25, threads=4).astype(bool)
        assert np.array_equal(ours, ref), key


def test_filters_print_nothing_and_write_no_file(capfd, tmp_path, monkeypatch) -> None:
    monkeypatch.chdir(tmp_path)
    arr, _ = scene("roof")
    run(arr, Filter.elm(), Filter.smrf(), Filter.csf(), Filter.outlier(method="radius"))
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert list(tmp_path.iterdir()) == []

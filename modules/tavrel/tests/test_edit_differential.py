"""Random edit logs on random clouds: every engine and route leaves the array replay's classes.

Compared per seed: the kernel on float64 coordinates (1 and 4 threads, culled
and unculled, with NaN coordinates), the kernel on raw int32 records (culled and
unculled, 1 and 4 threads), and the routing entries apply_groups and apply_plan_raw
on logs with piece selections. The cull block cycles with the seed through sizes
below, across and above the evaluator's own 256-point blocks.
"""

from typing import Callable

import numpy as np
import pytest

from edit_cases import _look_at, _perspective
from edit_engines import PELLISK, needs_pellisk, use_engine
from edit_random import Cloud, random_cloud, random_log
from tavrel import _cull, _replay_numpy, apply_f64_culled, apply_groups, apply_plan_raw, apply_raw_culled, plan_groups, prep_cull

pytestmark = needs_pellisk

SEEDS = range(40)
POINTS = 3000
BLOCKS = (1, 7, 64, 300, 5000)
BLOCK = 64


def cull_block(seed: int) -> int:
    return BLOCKS[seed % len(BLOCKS)]


def with_nans(rng: np.random.Generator, *arrays: np.ndarray) -> tuple[np.ndarray, ...]:
    out = tuple(a.copy() for a in arrays)
    for a in out:
        a[rng.random(len(a)) < 0.01] = np.nan
    return out


def culled_case(seed: int, monkeypatch: pytest.MonkeyPatch, nans: bool) -> tuple[Cloud, list, tuple[np.ndarray, ...], np.ndarray]:
    """A random cloud and log with culling on small blocks: the cloud, the log, its float64
    coordinates (with NaNs if asked) and the classes the array replay leaves."""
    monkeypatch.setattr(_cull, "CULL_BLOCK", cull_block(seed))
    monkeypatch.setenv("LV_CULL", "1")
    rng = np.random.default_rng(seed)
    cloud = random_cloud(rng, POINTS)
    groups = random_log(rng)
    X, Y, Z, I = cloud.real()
    if nans:
        X, Y, Z = with_nans(rng, X, Y, Z)
    reference = cloud.C.copy()
    _replay_numpy(X, Y, Z, I, reference, cloud.origin, groups, None)
    return cloud, groups, (X, Y, Z, I), reference


def run_variants(reference: np.ndarray, C0: np.ndarray, variants: dict[str, Callable[[np.ndarray], None]]) -> None:
    for name, run in variants.items():
        C = C0.copy()
        run(C)
        bad = np.flatnonzero(C != reference)
        assert len(bad) == 0, f"{name}: {len(bad)} points differ from the array replay, first at {bad[:5].tolist()}"


@pytest.mark.parametrize("seed", SEEDS, ids=[f"seed-{s}" for s in SEEDS])
def test_kernel_matches_array_replay_on_float64(seed: int, monkeypatch: pytest.MonkeyPatch) -> None:
    cloud, groups, (X, Y, Z, I), reference = culled_case(seed, monkeypatch, nans=True)
    flat = PELLISK.flatten(groups)
    prep = prep_cull(flat)
    ox, oy, oz = cloud.origin
    run_variants(
        reference,
        cloud.C,
        {
            "one thread": lambda C: PELLISK.apply_groups_f64(X, Y, Z, I, C, ox, oy, oz, flat, 1),
            "four threads": lambda C: PELLISK.apply_groups_f64(X, Y, Z, I, C, ox, oy, oz, flat, 4),
            "culled, one thread": lambda C: apply_f64_culled(PELLISK, X, Y, Z, I, C, cloud.origin, flat, prep, 1),
            "culled, four threads": lambda C: apply_f64_culled(PELLISK, X, Y, Z, I, C, cloud.origin, flat, prep, 4),
        },
    )


@pytest.mark.parametrize("seed", SEEDS, ids=[f"seed-{s}" for s in SEEDS])
def test_raw_records_match_float64(seed: int, monkeypatch: pytest.MonkeyPatch) -> None:
    cloud, groups, (X, Y, Z, I), reference = culled_case(seed, monkeypatch, nans=False)
    flat = PELLISK.flatten(groups)
    prep = prep_cull(flat)

    def raw(C: np.ndarray, p: dict | None, nth: int = 2) -> None:
        apply_raw_culled(PELLISK, cloud.Xr, cloud.Yr, cloud.Zr, cloud.sc, cloud.of, cloud.Iu, C, cloud.origin, flat, p, nth)

    run_variants(
        reference,
        cloud.C,
        {
            "raw": lambda C: raw(C, None),
            "raw culled, one thread": lambda C: raw(C, prep, 1),
            "raw culled, four threads": lambda C: raw(C, prep, 4),
            "float64 kernel": lambda C: apply_f64_culled(PELLISK, X, Y, Z, I, C, cloud.origin, flat, None, 2),
        },
    )


def plan_route(cloud: Cloud, groups: list, kern: object, C: np.ndarray) -> None:
    """The streaming tools' route: one plan, applied chunk by chunk on raw records."""
    plan = plan_groups(groups, kern)
    for a in range(0, len(C), 700):
        s = slice(a, a + 700)
        apply_plan_raw(plan, kern, cloud.Xr[s], cloud.Yr[s], cloud.Zr[s], cloud.sc, cloud.of, cloud.Iu[s], C[s], cloud.origin, 2, cloud.seg[s])


@pytest.mark.parametrize("seed", SEEDS, ids=[f"seed-{s}" for s in SEEDS])
def test_routes_with_piece_selections_match_array_replay(seed: int, monkeypatch: pytest.MonkeyPatch) -> None:
    use_engine(monkeypatch, "kernel-culled")
    monkeypatch.setattr(_cull, "CULL_BLOCK", cull_block(seed))
    rng = np.random.default_rng(1000 + seed)
    cloud = random_cloud(rng, POINTS)
    groups = random_log(rng, with_seg=True)
    X, Y, Z, I = cloud.real()
    reference = cloud.C.copy()
    _replay_numpy(X, Y, Z, I, reference, cloud.origin, groups, cloud.seg)
    run_variants(
        reference,
        cloud.C,
        {
            "apply_groups": lambda C: apply_groups(X, Y, Z, I, C, cloud.origin, groups, cloud.seg),
            "apply_plan_raw": lambda C: plan_route(cloud, groups, PELLISK, C),
        },
    )


def test_small_lasso_keeps_classes(monkeypatch: pytest.MonkeyPatch) -> None:
    """Looking straight down on a cloud sorted along x, a narrow lasso reaches few blocks
    (how few: the kernel's own tests); the blocks it reaches and those it does not keep
    the array replay's classes."""
    monkeypatch.setattr(_cull, "CULL_BLOCK", BLOCK)
    monkeypatch.setenv("LV_CULL", "1")
    rng = np.random.default_rng(7)
    cloud = random_cloud(rng, 20000)
    X, Y, Z, I = cloud.real()
    half = 40.0
    ortho = [1 / half, 0, 0, 0, 0, 1 / half, 0, 0, 0, 0, -0.002, 0, 0, 0, -1, 1]
    view = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -100, 1]
    lasso = {"op": "add", "view": view, "proj": ortho, "width": 800, "height": 800, "polygon": [[380, 300], [420, 300], [420, 500], [380, 500]]}
    groups = [{"targetClass": 7, "ops": [lasso, {**lasso, "op": "invert"}]}, {"targetClass": 2, "ops": [{**lasso, "op": "sub"}, lasso]}]
    flat = PELLISK.flatten(groups)
    reference = cloud.C.copy()
    _replay_numpy(X, Y, Z, I, reference, cloud.origin, groups, None)
    for nth in (1, 4):
        C = cloud.C.copy()
        apply_f64_culled(PELLISK, X, Y, Z, I, C, cloud.origin, flat, prep_cull(flat), nth)
        assert (C == reference).all()


def near_eye_case(seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, list]:
    """Blocks of points 1e-13 to 1e-11 in front of a perspective eye, where projection
    magnifies the rounding of view coordinates to many pixels; each block gets a
    two-pixel lasso around where its point furthest outside the rectangle of its box's
    projected corners lands."""
    rng = np.random.default_rng(seed)
    width, height = 1200.0, 800.0
    eye = rng.uniform(-60, 60, 3)
    view = _look_at(eye, rng.uniform(-10, 10, 3), np.array([0.0, 0.0, 1.0]))
    proj = _perspective(60.0, width / height, 0.1, 1000.0)
    forward = -np.array(view).reshape(4, 4).T[2, :3]
    blocks = 200
    distance = np.repeat(10.0 ** rng.uniform(-13, -11, blocks), NEAR_EYE_BLOCK)
    points = eye + forward * distance[:, None] + rng.normal(size=(len(distance), 3)) * (0.2 * distance[:, None])
    X, Y, Z = (np.ascontiguousarray(points[:, k]) for k in range(3))
    sx, sy = screen_position(view, proj, width, height, X, Y, Z)
    ops = []
    for b in range(blocks):
        block = slice(b * NEAR_EYE_BLOCK, (b + 1) * NEAR_EYE_BLOCK)
        lo, hi = points[block].min(axis=0), points[block].max(axis=0)
        corners = np.array([[(hi if k >> axis & 1 else lo)[axis] for axis in range(3)] for k in range(8)])
        cx, cy = screen_position(view, proj, width, height, corners[:, 0], corners[:, 1], corners[:, 2])
        if not (np.isfinite(cx).all() and np.isfinite(cy).all() and np.isfinite(sx[block]).all()
                and np.isfinite(sy[block]).all()):
            continue
        outside = np.maximum.reduce([cx.min() - sx[block], sx[block] - cx.max(), cy.min() - sy[block],
                                     sy[block] - cy.max()])
        i = block.start + int(np.argmax(outside))
        square = [[sx[i] - 1, sy[i] - 1], [sx[i] + 1, sy[i] - 1], [sx[i] + 1, sy[i] + 1], [sx[i] - 1, sy[i] + 1]]
        ops.append({"op": "add", "view": view, "proj": proj, "width": width, "height": height,
                    "polygon": [[float(u), float(v)] for u, v in square]})
    return X, Y, Z, [{"targetClass": 9, "ops": ops}]


def screen_position(view: list, proj: list, width: float, height: float, x: np.ndarray, y: np.ndarray,
                    z: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Where the evaluators put the points on screen, by their own formulas and order;
    NaN behind the eye."""
    V, P = view, proj
    vx = V[0] * x + V[4] * y + V[8] * z + V[12]
    vy = V[1] * x + V[5] * y + V[9] * z + V[13]
    vz = V[2] * x + V[6] * y + V[10] * z + V[14]
    cw = P[3] * vx + P[7] * vy + P[11] * vz + P[15]
    cw = np.where(cw > 0, cw, np.nan)
    cx = (P[0] * vx + P[4] * vy + P[8] * vz + P[12]) / cw
    cy = (P[1] * vx + P[5] * vy + P[9] * vz + P[13]) / cw
    return (cx * 0.5 + 0.5) * width, (1.0 - (cy * 0.5 + 0.5)) * height


NEAR_EYE_BLOCK = 8


@pytest.mark.parametrize("seed", range(25), ids=[f"seed-{s}" for s in range(25)])
def test_points_next_to_the_eye_are_culled_as_they_are_selected(seed: int) -> None:
    X, Y, Z, groups = near_eye_case(seed)
    I = np.zeros(len(X))
    C0 = np.zeros(len(X), np.uint8)
    reference = C0.copy()
    _replay_numpy(X, Y, Z, I, reference, [0.0, 0.0, 0.0], groups, None)
    assert np.count_nonzero(reference) > 0
    flat = PELLISK.flatten(groups)
    run_variants(
        reference,
        C0,
        {
            "unculled": lambda C: apply_f64_culled(PELLISK, X, Y, Z, I, C, [0.0, 0.0, 0.0], flat, None, 2),
            "culled": lambda C: apply_f64_culled(PELLISK, X, Y, Z, I, C, [0.0, 0.0, 0.0], flat,
                                                 {"block": NEAR_EYE_BLOCK}, 2),
        },
    )

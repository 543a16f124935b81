"""tavrel applying edit logs on N generated points: array path beside the kernel, with and without culling.

The cloud is laid out as a COPC file lays out its points: consecutive runs of
16384 points fill one cell of a 2D grid over a 1 km square, so a block of
consecutive points is spatially compact. A perspective camera looks down on the
whole square. Edit logs:

- lasso-10: one 10-vertex lasso over about a third of the view;
- small-lasso: one 10-vertex lasso over about 1 % of the view (what culling is for);
- 10-groups: ten groups of a 10-vertex lasso each, with excluded classes.

Routes, each on the same points and log:

- array: tavrel's array replay (`_replay_numpy`), chunk by chunk of 4 million
  points as the tools read them;
- f64 / f64 no-cull: `apply_groups` with the kernel on float64 coordinates,
  LV_CULL on and off;
- raw / raw no-cull: `plan_groups` once, then `apply_plan_raw` per 4-million chunk
  on the int32 records, LV_CULL on and off.

Each figure is the best of --repeat runs in million points per second; classes are
restored before each run and every route is checked to leave the array path's
classes. For the culled routes, the reference measured in the same run: the culled
route's rate over its unculled one (1 or more: culling costs nothing).

A culled step is one kernel call, one parallel region that bounds each block as it
reads it and skips the ops that cannot reach it; run it beside another all-core
job, and with and without OMP_WAIT_POLICY=passive, to see that neither changes that.

Usage: .venv/bin/python3 bench/tavrel_bench.py [--points N] [--repeat R] [--logs a,b] [--skip-array]
Prints a table; the figures are not checked against targets here.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np

from measure import best_seconds

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "modules"))

import tavrel  # noqa: E402
from tavrel import CULL_BLOCK, _kernel, _nthreads, _replay_numpy  # noqa: E402

SEED = 20261216
SCALE = (0.001, 0.001, 0.001)
OFFSET = (512000.0, 4120000.0, 100.0)
ORIGIN = (512500.0, 4120500.0, 100.0)
SIDE_MM = 1_000_000
HEIGHT_MM = 50_000
CHUNK = 4_000_000
VIEWPORT = (1600.0, 1000.0)


def look_down(height: float) -> list[float]:
    """Camera `height` units above the origin looking straight down, y up on screen."""
    return [1.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -height, 1]


def perspective(fov_deg: float, aspect: float, near: float = 1.0, far: float = 5000.0) -> list[float]:
    f = 1.0 / math.tan(math.radians(fov_deg) / 2.0)
    return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, 2 * far * near / (near - far), 0]


def polygon(vertices: int, cx: float, cy: float, radius: float) -> list[list[float]]:
    angles = np.linspace(0.0, 2.0 * np.pi, vertices, endpoint=False)
    radii = np.where(np.arange(vertices) % 2 == 0, radius, radius * 0.7)
    return np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)]).tolist()


def lasso(poly: list[list[float]], **extra: Any) -> dict[str, Any]:
    w, h = VIEWPORT
    return {"op": "add", "view": look_down(900.0), "proj": perspective(60.0, w / h), "width": w, "height": h, "polygon": poly, **extra}


def edit_logs() -> dict[str, list[dict[str, Any]]]:
    w, h = VIEWPORT
    return {
        "lasso-10": [{"targetClass": 2, "ops": [lasso(polygon(10, w / 2, h / 2, 0.3 * h))]}],
        "small-lasso": [{"targetClass": 2, "ops": [lasso(polygon(10, 0.3 * w, 0.6 * h, 0.06 * h))]}],
        "10-groups": [
            {"targetClass": 10 + g, "ops": [lasso(polygon(10, w / 2 + 200 * math.cos(g), h / 2 + 200 * math.sin(g), 0.25 * h), excludeClasses=[g % 4, 64])]}
            for g in range(10)
        ],
    }


class Cloud:
    def __init__(self, n: int) -> None:
        rng = np.random.default_rng(SEED)
        cells = max(1, -(-n // CULL_BLOCK))
        grid = max(1, math.ceil(math.sqrt(cells)))
        cell_mm = SIDE_MM // grid
        self.Xr = np.empty(n, dtype=np.int32)
        self.Yr = np.empty(n, dtype=np.int32)
        self.Zr = np.empty(n, dtype=np.int32)
        for a in range(0, n, CHUNK):
            b = min(n, a + CHUNK)
            cell = np.arange(a, b, dtype=np.int64) // CULL_BLOCK
            self.Xr[a:b] = (cell % grid) * cell_mm + rng.integers(0, cell_mm, b - a)
            self.Yr[a:b] = (cell // grid) * cell_mm + rng.integers(0, cell_mm, b - a)
            self.Zr[a:b] = rng.integers(0, HEIGHT_MM, b - a)
        self.Iu = rng.integers(0, 65536, n, dtype=np.uint16)
        self.C0 = rng.choice(np.array([0, 1, 2, 3], dtype=np.uint8), n)
        self.X = self.Xr * SCALE[0] + OFFSET[0]
        self.Y = self.Yr * SCALE[1] + OFFSET[1]
        self.Z = self.Zr * SCALE[2] + OFFSET[2]
        self.I = self.Iu.astype(np.float64)


def best_of(repeat: int, cloud: Cloud, run: Callable[[np.ndarray], None]) -> tuple[float, np.ndarray]:
    """Best seconds of `run` on the cloud's original classes, and the classes it leaves."""
    C = cloud.C0.copy()
    return best_seconds(lambda: run(C), repeat, lambda: np.copyto(C, cloud.C0)), C


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", type=int, default=30_000_000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--logs", default="lasso-10,small-lasso,10-groups")
    ap.add_argument("--skip-array", action="store_true", help="leave out the array path (slow on large N)")
    args = ap.parse_args()

    kern = _kernel()
    if not kern:
        sys.exit("pellisk is not available (built into modules/pellisk?); nothing to compare")
    n = args.points
    t = time.perf_counter()
    cloud = Cloud(n)
    nb = -(-n // CULL_BLOCK)
    print(f"{n} points generated in {time.perf_counter() - t:.1f} s; {nb} blocks of {CULL_BLOCK}; kernel threads {_nthreads()}")
    logs = edit_logs()

    def array_route(groups: list) -> Callable[[np.ndarray], None]:
        def run(C: np.ndarray) -> None:
            for a in range(0, n, CHUNK):
                s = slice(a, a + CHUNK)
                _replay_numpy(cloud.X[s], cloud.Y[s], cloud.Z[s], cloud.I[s], C[s], ORIGIN, groups, None)

        return run

    def f64_route(groups: list) -> Callable[[np.ndarray], None]:
        return lambda C: tavrel.apply_groups(cloud.X, cloud.Y, cloud.Z, cloud.I, C, ORIGIN, groups)

    def raw_route(groups: list) -> Callable[[np.ndarray], None]:
        def run(C: np.ndarray) -> None:
            plan = tavrel.plan_groups(groups, kern)
            nth = _nthreads()
            for a in range(0, n, CHUNK):
                s = slice(a, a + CHUNK)
                tavrel.apply_plan_raw(plan, kern, cloud.Xr[s], cloud.Yr[s], cloud.Zr[s], SCALE, OFFSET, cloud.Iu[s], C[s], ORIGIN, nth, None)

        return run

    print(f"{'log':<12} {'route':<11} {'Mpts/s':>9} {'seconds':>8} {'changed':>9} {'vs no-cull':>11}")
    for name in args.logs.split(","):
        groups = logs[name]
        reference: np.ndarray | None = None
        routes: list[tuple[str, Callable[[np.ndarray], None], str]] = []
        if not args.skip_array:
            routes.append(("array", array_route(groups), "1"))
        # Each culled route right after its unculled reference, so that both see the same load.
        routes += [("f64 no-cull", f64_route(groups), "0"), ("f64", f64_route(groups), "1"), ("raw no-cull", raw_route(groups), "0"), ("raw", raw_route(groups), "1")]
        unculled = 0.0
        for route, run, cull in routes:
            os.environ["LV_CULL"] = cull
            seconds, C = best_of(args.repeat, cloud, run)
            if reference is None:
                reference = C
            elif not np.array_equal(C, reference):
                sys.exit(f"{name} {route}: classes differ from {routes[0][0]}")
            culled = cull == "1" and route != "array"
            ratio = f"{unculled / seconds:.2f}" if culled else ""
            unculled = seconds
            changed = int(np.count_nonzero(C != cloud.C0))
            print(f"{name:<12} {route:<11} {n / seconds / 1e6:>9.1f} {seconds:>8.2f} {changed:>9} {ratio:>11}", flush=True)


if __name__ == "__main__":
    main()

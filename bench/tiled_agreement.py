"""Tiled ground extraction against the whole-file run: the share of points on which they agree,
per ground method and tile size, on rough generated terrain.

The cloud (cached in bench/out/) is synthcloud's rough terrain: a hilly square with a terrace
scarp and a ravine of steep sides, flat-roofed buildings of 8-40 m, trees with two echoes, 0.5 %
low noise (mostly alone, some in clusters) and 0.1 % high noise, none of it classified. Each
method runs through the real launcher resources/tools/process.py with an overlay output: once
over the whole file (LV_PROC_TILES=0), then tiled at each tile size (LV_PROC_TILE_POINTS). The
parameters are those of the processing tab's standard presets.

Usage: .venv/bin/python3 bench/tiled_agreement.py [--points 400000] [--density 4]
       [--sizes 20000,50000,100000,4000000]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from measure import out_folder

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
PROCESS_PY = ROOT / "resources" / "tools" / "process.py"
sys.path.insert(0, str(ROOT / "modules"))
sys.path.insert(0, str(ROOT / "tools"))

import numpy as np  # noqa: E402

SMRF = {"method": "smrf", "window": 18, "slope": 0.15, "threshold": 0.5, "cell": 1.0}
CSF = {"method": "csf", "resolution": 0.5, "rigidness": 2, "threshold": 0.3, "hdiff": 0.3}
METHODS = {"SMRF": SMRF, "SMRF+ELM": {**SMRF, "elm": True}, "CSF": CSF, "CSF+ELM": {**CSF, "elm": True}}


def cloud(points: int, density: float) -> Path:
    from corvath.tests.clouds import points as point_array, write_copc
    from synthcloud import rough_terrain

    path = OUT / f"rough_{points}_{density:g}.copc.laz"
    if not path.exists():
        print(f"generating {points:,} points → {path.name}", file=sys.stderr, flush=True)
        t = rough_terrain(points, seed=3, density=density)
        a = point_array(t.x, t.y, t.z, cls=1, rn=t.return_number, nr=t.number_of_returns)
        write_copc(path.with_suffix(".tmp"), a)
        os.replace(path.with_suffix(".tmp"), path)
    return path


def classes(path: Path, params: dict, env: dict[str, str]) -> tuple[np.ndarray, float]:
    import tavrel

    out = OUT / "agreement.ovl"
    start = time.perf_counter()
    cp = subprocess.run([sys.executable, str(PROCESS_PY), str(path), str(out), "ground", json.dumps(params),
                         "--overlay-out"], capture_output=True, text=True, env={**os.environ, **env})
    seconds = time.perf_counter() - start
    lines = [ln for ln in cp.stdout.splitlines() if ln.strip()]
    result = json.loads(lines[-1]) if lines else {"ok": False, "error": cp.stderr[-300:]}
    if not result.get("ok"):
        raise SystemExit(f"process.py failed: {result}")
    cls = np.array(tavrel.read_overlay(str(out))["array"])
    out.unlink()
    return cls, seconds


def tiles(path: Path, size: int, params: dict) -> str:
    import corvath
    import heskin
    import quorrin
    from quorrin._filters_tiled import ground_tiling
    from quorrin._ground_tiled import elm_cell

    layout = heskin.read_layout(str(path))
    q, _reach = ground_tiling(params)
    g = corvath.plan_tiles(int(layout["n_points"]), *corvath.bbox_from_layout(layout), q, target_points=size,
                           buffer=elm_cell(quorrin.ground_stages(params)))
    return f"{g.nx}x{g.ny} of {g.length:.0f} m"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", type=int, default=400_000)
    ap.add_argument("--density", type=float, default=4.0)
    ap.add_argument("--sizes", default="20000,50000,100000,4000000")
    args = ap.parse_args()
    path = cloud(args.points, args.density)
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"rough terrain, {args.points:,} points at {args.density:g} per m²; tiled against whole-file, "
          "share of points of the same class")
    print(f"{'method':10} {'tile points':>11} {'tiles':>16} {'agreement':>10} {'differ':>7} {'tiled s':>8} "
          f"{'whole s':>8}")
    for name, params in METHODS.items():
        whole, whole_s = classes(path, params, {"LV_PROC_TILES": "0"})
        for size in sizes:
            tiled, tiled_s = classes(path, params, {"LV_PROC_TILE_POINTS": str(size)})
            differ = int(np.count_nonzero(tiled != whole))
            print(f"{name:10} {size:>11,} {tiles(path, size, params):>16} {100 * (1 - differ / whole.size):9.3f}% "
                  f"{differ:>7} {tiled_s:8.1f} {whole_s:8.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

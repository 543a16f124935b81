"""Tree segmentation: per-phase seconds and peak memory against point count, with voxel and
edge counts, beside a plain pass over the same point arrays as the floor.

    .venv/bin/python3 bench/segment_bench.py [--sizes 1000000 10000000] [--sensor uav] [--dir DIR]

Each size runs in its own process on a generated forest plot (written once as COPC into
--dir, by default segment/ in the bench work folder, bench/out/); the peak memory is the run's own figure (peakMB), taken before the floor is measured.
Phases are read from the run's own progress lines.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PATHS = [str(ROOT / "modules"), str(ROOT / "tools"), str(ROOT / "bench"), str(ROOT / "modules" / "segment")]
sys.path[:0] = PATHS
from measure import out_folder  # noqa: E402

PHASES = {"読み込み": "read", "地上高と間引き": "ground+voxels", "幹": "graph+trunks+growth", "塊": "pieces"}


def child(path: str, sensor: str) -> None:
    """One measured run; prints one JSON line."""
    import io
    import time
    from contextlib import redirect_stderr

    import numpy as np
    import segment
    from segment import _core
    from measure import best_seconds

    os.environ["LV_PROC_VERBOSE"] = "1"
    log = io.StringIO()
    start = time.perf_counter()
    with redirect_stderr(log):
        result = segment.run(path, path + ".seg", None, None, {"sensor": sensor})
    total = time.perf_counter() - start
    phases = {}
    for line in log.getvalue().splitlines():
        words = line.split()
        seconds = re.findall(r"([0-9.]+)s", line)
        phases[PHASES[words[1]]] = float(seconds[0])
    P, C = segment.read_points(path, None, None)
    floor = best_seconds(lambda: (P.astype(np.float64).sum(axis=0), np.bincount(C, minlength=256)), 3)
    V = segment.SENSORS[sensor]
    voxels = re.search(r"→ ([0-9,]+) ボクセル", log.getvalue()).group(1).replace(",", "")
    _, S = segment.settings({"sensor": sensor})
    nx, ny = _core.ground_shape(P)
    dem = _core.ground_minimum(P, C, nx, ny)
    _core.fill_holes(dem, 10000)
    v, _ = _core.voxelize(P, _core.candidates(P, C, dem, S["hag"]), V)
    edges = len(_core.grid_edges(v, V)[0])
    print(json.dumps({"points": result["points"], "voxels": int(voxels), "edges": edges, "trees": result["trees"],
                      "pieces": result["pieces"], "seconds": round(total, 2), "phases": phases,
                      "floor_pass": floor, "peak_mb": result["peakMB"]}))


def ensure_forest(folder: Path, points: int) -> Path:
    path = folder / f"forest-{points}.copc.laz"
    if not path.exists():
        from tests.forest_copc import write_forest

        print(f"generating {points:,} forest points → {path.name}", file=sys.stderr, flush=True)
        write_forest(path, points)
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--sensor", default="uav", choices=["slam", "uav"])
    parser.add_argument("--dir", type=Path, default=out_folder() / "segment")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.sensor)
        return
    args.dir.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(PATHS))
    print(f"{'points':>12} {'voxels':>11} {'edges':>12} {'trees':>6} {'total s':>8} {'floor s':>8} "
          f"{'total/floor':>11} {'MB':>7} {'B/pt':>6}  phases (s)")
    for points in args.sizes:
        path = ensure_forest(args.dir, points)
        out = subprocess.run([sys.executable, __file__, "--child", str(path), "--sensor", args.sensor],
                             check=True, capture_output=True, text=True, env=env).stdout
        r = json.loads(out.strip().splitlines()[-1])
        phases = "  ".join(f"{k} {v:.1f}" for k, v in r["phases"].items())
        print(f"{r['points']:>12,} {r['voxels']:>11,} {r['edges']:>12,} {r['trees']:>6} {r['seconds']:>8.2f} "
              f"{r['floor_pass']:>8.3f} {r['seconds'] / r['floor_pass']:>11.1f} {r['peak_mb']:>7} "
              f"{r['peak_mb'] * 2**20 / r['points']:>6.1f}  {phases}")


if __name__ == "__main__":
    main()

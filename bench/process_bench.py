"""process.py operations on generated COPC files: seconds and peak memory per operation and
route, each as a ratio against decoding the same COPC with lazrs in the same run (the floor of
any tiled run, which must read every point), tiled CSF against whole-file CSF, the spill's
throughput beside a plain write of the same bytes, and region read amplification.

The cloud (cached in bench/out/) is written node by node straight through heskin's COPC
writer, so that even 100 M points are generated in bounded memory: a sloping ground at about
20 points per m², boxes 4 m high, 0.2 % stray points far above or below, 1 % exact duplicates,
single returns, 1 % of the points already class 6.

Each operation runs the real launcher resources/tools/process.py as the program starts it;
its wall time and the peak resident memory of that child (wait4) are reported. Routes:
"tiled" (overlay output, the default), "whole" (overlay output with LV_PROC_TILES=0: the
whole file in memory; skipped from 50 M points unless --whole), and "stream" (bake).

Reference: heskin.node_reader decoding every node of the file (lazrs, all cores) in this
process. Each operation runs twice, each run right after a decoding, so that a load that comes
and goes falls on both; "× decode" is the best run's wall time (the child's, start to exit)
over the best decoding.

Spill: corvath.spill_from_copc on the same file in this process, in MB/s of spill records
written, beside (a) writing the same number of bytes sequentially to a file in the same folder
and (b) decoding the file's nodes alone (the spill's own floor).

Read amplification: the bytes every corvath.region_records call of a tiled run reads (counted in
this process, running the operation as process.py would) over the bytes spilled.

Usage: .venv/bin/python3 bench/process_bench.py [--points 10000000[,100000000]] [--ops dedup,bake,denoise,ground]
       [--whole] [--tile-points N]
"""
from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from measure import out_folder

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
PROCESS_PY = ROOT / "resources" / "tools" / "process.py"
sys.path.insert(0, str(ROOT / "modules"))

import corvath  # noqa: E402
import heskin  # noqa: E402

SEED = 20261216
DENSITY = 20.0           # points per m²
NODE_POINTS = 50_000     # points per generated octree node
SCALE = 0.01
PDRF6 = np.dtype([("X", "<i4"), ("Y", "<i4"), ("Z", "<i4"), ("intensity", "<u2"), ("returns", "u1"),
                  ("flags", "u1"), ("cls", "u1"), ("user", "u1"), ("angle", "<i2"), ("psid", "<u2"),
                  ("gps", "<f8")])
WHOLE_LIMIT = 50_000_000
# name -> (process.py operation, parameters, routes)
OPS = {
    "dedup": ("dedup", '{"voxel": 0.05}', ["tiled", "whole"]),
    "bake": ("bake", "{}", ["stream"]),
    "denoise": ("denoise", '{"radius": 1.0, "min_k": 5}', ["tiled", "whole"]),
    "ground": ("ground", '{"method": "smrf"}', ["tiled", "whole"]),
    "csf": ("ground", '{"method": "csf", "resolution": 1.0}', ["tiled", "whole"]),
}
FILTER_OF = {"denoise": "filters.outlier", "ground": "filters.smrf", "csf": "filters.csf"}
AMPLIFIED = ("denoise", "ground", "csf")


def cloud_path(points: int) -> Path:
    return OUT / f"process_{points}.copc.laz"


def _cell_points(rng: np.random.Generator, m: int, x0: float, y0: float, cell: float) -> np.ndarray:
    x = x0 + rng.uniform(0, cell, m)
    y = y0 + rng.uniform(0, cell, m)
    z = 0.05 * x + 0.02 * y + rng.normal(0, 0.03, m)
    z[(np.mod(x, 40) < 8) & (np.mod(y, 40) < 8)] += 4.0
    stray = rng.random(m) < 0.002
    z[stray] += rng.choice([-30.0, 40.0], int(stray.sum()))
    dup = np.flatnonzero(rng.random(m) < 0.01)
    src = rng.integers(0, m, dup.size)
    x[dup], y[dup], z[dup] = x[src], y[src], z[src]
    rec = np.zeros(m, dtype=PDRF6)
    rec["X"] = np.round(x / SCALE)
    rec["Y"] = np.round(y / SCALE)
    rec["Z"] = np.round(z / SCALE)
    rec["intensity"] = rng.integers(0, 4000, m)
    rec["returns"] = 0x11
    rec["cls"] = np.where(rng.random(m) < 0.01, 6, 1)
    rec["gps"] = np.arange(m, dtype=np.float64)
    return rec.view(np.uint8).reshape(m, PDRF6.itemsize)


def ensure_cloud(points: int) -> Path:
    path = cloud_path(points)
    if path.exists():
        return path
    print(f"generating {points:,} points → {path.name}", file=sys.stderr, flush=True)
    side = math.sqrt(points / DENSITY)
    cells = max(1, math.ceil(math.sqrt(points / NODE_POINTS)))
    depth = max(1, math.ceil(math.log2(cells)))
    cell = side / cells
    half = side / 2
    layout = heskin.layout_for_new(6, PDRF6.itemsize, (SCALE,) * 3, (0.0, 0.0, 0.0), (half, half, half), half, 1.0)
    rng = np.random.default_rng(SEED)
    tmp = path.with_suffix(".tmp")
    w = heskin.CopcWriter(tmp, layout)
    left = points
    for i in range(cells):
        for j in range(cells):
            m = left if (i, j) == (cells - 1, cells - 1) else min(left, points // (cells * cells))
            if m:
                w.add_node((depth, i, j, 0), _cell_points(rng, m, i * cell, j * cell, cell))
            left -= m
    w.finish()
    os.replace(tmp, path)
    return path


def run_op(path: Path, op: str, params: str, route: str, tile_points: int | None) -> dict:
    out = OUT / f"bench_{op}_{route}.ovl"
    env = {**os.environ}
    if route == "whole":
        env["LV_PROC_TILES"] = "0"
    if tile_points:
        env["LV_PROC_TILE_POINTS"] = str(tile_points)
    logs = OUT / "bench_child.out", OUT / "bench_child.err"
    with open(logs[0], "wb") as so, open(logs[1], "wb") as se:
        start = time.perf_counter()
        child = subprocess.Popen([sys.executable, str(PROCESS_PY), str(path), str(out), op, params, "--overlay-out"],
                                 stdout=so, stderr=se, env=env)
        # wait4, not wait: the child's own peak memory comes with its exit status.
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
    lines = [ln for ln in logs[0].read_text().splitlines() if ln.strip()]
    res = json.loads(lines[-1]) if lines else {"ok": False, "error": logs[1].read_text()[-300:]}
    for leftover in (out, *logs):
        leftover.unlink(missing_ok=True)
    return {"seconds": seconds, "result": res, "usage": usage}


def decode_seconds(path: Path) -> float:
    """One decoding of every node: the reference of the ratios."""
    layout = heskin.read_layout(path)
    t = time.perf_counter()
    for _node, _rec in heskin.node_reader(path, layout):
        pass
    return time.perf_counter() - t


RUNS = 2


def read_amplification(path: Path, op: str, params: str, tile_points: int | None) -> float:
    """Bytes read by region_records over bytes spilled, for the tiled run of `op` in this process."""
    import contextlib
    import io

    import quorrin
    from corvath import _region

    counted = {"read": 0, "spilled": 0}
    real_read, real_spill = _region.read_tile, _region.spill_from_copc

    def read_tile(p, *into):
        counted["read"] += os.path.getsize(p)
        return real_read(p, *into)

    def spill(*a, **k):
        w = real_spill(*a, **k)
        counted["spilled"] += sum(c for *_, c in w.tiles) * corvath.REC.itemsize
        return w

    saved = corvath._grid.TILE_POINTS
    _region.read_tile, corvath.spill_from_copc = read_tile, spill
    if tile_points:
        corvath._grid.TILE_POINTS = tile_points
    try:
        p = json.loads(params)
        runner = quorrin.run_denoise_tiled if op == "denoise" else quorrin.run_ground_tiled
        with contextlib.redirect_stdout(io.StringIO()):
            runner(str(path), str(OUT / "bench_amp.ovl"), p, quorrin.op_filters(op, p), None, None, time.time())
    finally:
        _region.read_tile, corvath.spill_from_copc = real_read, real_spill
        corvath._grid.TILE_POINTS = saved
        (OUT / "bench_amp.ovl").unlink(missing_ok=True)
    return counted["read"] / max(counted["spilled"], 1)


def spill_figures(path: Path) -> None:
    layout = heskin.read_layout(path)
    n = int(layout["n_points"])
    minx, miny, maxx, maxy = corvath.bbox_from_layout(layout)
    grid = corvath.plan_tiles(n, minx, miny, maxx, maxy, 1.0)
    work = OUT / "bench_spill.tiles"
    shutil.rmtree(work, ignore_errors=True)
    t = time.perf_counter()
    for _node, _rec in heskin.node_reader(path, layout):
        pass
    decode = time.perf_counter() - t
    t = time.perf_counter()
    w = corvath.spill_from_copc(str(path), str(work), grid)
    spill = time.perf_counter() - t
    nbytes = n * corvath.REC.itemsize
    block = np.random.default_rng(0).integers(0, 256, 64 << 20, dtype=np.uint8)
    t = time.perf_counter()
    with open(OUT / "bench_plain.bin", "wb") as f:
        left = nbytes
        while left:
            k = min(left, block.size)
            f.write(memoryview(block[:k]))
            left -= k
    plain = time.perf_counter() - t
    os.remove(OUT / "bench_plain.bin")
    mb = nbytes / 1e6
    print(f"spill      {grid!r}, {len(w.tiles)} tiles, {mb:,.0f} MB of records")
    print(f"  spill (decode + split + write) {mb / spill:8.1f} MB/s  {spill:7.2f} s")
    print(f"  plain sequential write         {mb / plain:8.1f} MB/s  {plain:7.2f} s   spill/plain = {plain / spill:.2f}")
    print(f"  node decoding alone            {n / decode / 1e6:8.2f} Mpts/s {decode:6.2f} s   spill/decode = {decode / spill:.2f}")
    w.cleanup()
    shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", default="10000000")
    ap.add_argument("--ops", default="dedup,bake,denoise,ground,csf")
    ap.add_argument("--whole", action="store_true", help="run whole-file routes on 50 M points and more too")
    ap.add_argument("--tile-points", type=int, default=None, help="LV_PROC_TILE_POINTS for the tiled runs")
    args = ap.parse_args()
    import pointstages

    for points in (int(p) for p in args.points.split(",")):
        path = ensure_cloud(points)
        print(f"== {points:,} points, {path.stat().st_size / 1e6:,.0f} MB COPC")
        spill_figures(path)
        print(f"{'operation':10} {'route':7} {'seconds':>8} {'decode s':>9} {'× decode':>9} {'peak MB':>8} "
              f"{'read amp':>9}  result")
        for name in args.ops.split(","):
            op, params, routes = OPS[name]
            if name in FILTER_OF and FILTER_OF[name] not in pointstages.STAGES:
                print(f"{name:10} skipped: {FILTER_OF[name]} is not in the stage layer")
                continue
            seconds = {}
            for route in routes:
                if route == "whole" and points >= WHOLE_LIMIT and not args.whole:
                    print(f"{name:10} {route:7} skipped (whole file in memory; --whole to force)")
                    continue
                decode, r = math.inf, None
                for _ in range(RUNS):
                    decode = min(decode, decode_seconds(path))
                    run = run_op(path, op, params, route, args.tile_points)
                    r = run if r is None or run["seconds"] < r["seconds"] else r
                res = r["result"]
                seconds[route] = r["seconds"]
                summary = "ok" if res.get("ok") else "FAILED " + str(res.get("error"))[:120]
                amp = (f"{read_amplification(path, op, params, args.tile_points):9.2f}"
                       if route == "tiled" and name in AMPLIFIED else f"{'':9}")
                print(f"{name:10} {route:7} {r['seconds']:8.1f} {decode:9.2f} {r['seconds'] / decode:9.2f} "
                      f"{r['usage'].ru_maxrss / 1024.0:8.0f} {amp}  {summary}", flush=True)
            if "tiled" in seconds and "whole" in seconds:
                print(f"{name:10} tiled / whole = {seconds['tiled'] / seconds['whole']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

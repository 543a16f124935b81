"""The octree (copc_octree.assign_nodes) and writers.copc, beside lazrs's own parallel encoder.

Generates a format-7 cloud with synthcloud (cached in bench/out/) and measures, each in a
fresh subprocess so that each memory peak is its own:

- copc_octree.assign_nodes on the cloud's coordinates with 1 thread and with every processor;
- writers.copc writing the cloud (read beforehand by readers.las) with threads=1 and with
  every processor: octree, records, parallel chunk compression and the file;
- lazrs's ParLasZipCompressor encoding the same records (standard 50k-point chunks) into
  a file, the floor for the compression part of writers.copc.

Each measurement runs --repeat times; the best time is reported, and the process's memory
peak beside the peak it had before the measured step (the input arrays, loaded from .npy
caches made once by a preparation step).

The assignment opens one parallel region per call (a few barriers per large node). On a
machine busy with other processes, OpenMP's default spin-waiting makes each barrier cost
a scheduler slice; the program starts its tools with OMP_WAIT_POLICY=PASSIVE, so compare
with that set.

Usage: .venv/bin/python3 bench/octree_bench.py [--points N] [--repeat R] [--skip NAME ...]
(at 20,000,000 points: --skip copc-1 --skip copc-all, which would not fit 3 GiB)
Prints a table and the assignment's speed-up on every processor against one thread (the
aim: 5 or more on 8 threads at 20,000,000 points); the figures are not checked here.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from measure import best_seconds, ensure_synth, out_folder, peak_rss_mb

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
sys.path.insert(0, str(ROOT / "tools"))

FORMAT = 7
SEED = 20261216
ALL = len(os.sched_getaffinity(0))


def synth_path(points: int) -> Path:
    return OUT / f"octree_synth_{points}_f{FORMAT}.laz"


def inputs(points: int) -> tuple[Path, Path, Path]:
    """The cloud as readers.las gives it (PDAL's structured array), its raw LAS records and its
    coordinates as an (n, 3) float64 array."""
    return (OUT / f"octree_{points}_pdal.npy", OUT / f"octree_{points}_records.npy",
            OUT / f"octree_{points}_xyz.npy")


def prepare(points: int) -> None:
    """Generate the cloud and cache both input arrays, so each measurement only loads them."""
    import laspy
    from pointstages import Reader

    path = ensure_synth(synth_path(points), points, FORMAT, SEED)
    pdal_npy, records_npy, xyz_npy = inputs(points)
    if not pdal_npy.exists():
        pipeline = Reader.las(filename=str(path)).pipeline()
        pipeline.execute()
        np.save(pdal_npy, pipeline.arrays[0])
    if not xyz_npy.exists():
        arr = np.load(pdal_npy)
        np.save(xyz_npy, np.column_stack([arr[a] for a in "XYZ"]))
    if not records_npy.exists():
        las = laspy.read(path)
        np.save(records_npy, np.ascontiguousarray(las.points.array).view(np.uint8).reshape(len(las.points), -1))


# ---------------------------------------------------------------- measurements (child side)

def measure(name: str, points: int, repeat: int) -> dict:
    """Run one measurement `repeat` times in this process; best seconds and memory peaks."""
    pdal_npy, records_npy, xyz_npy = inputs(points)
    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        target = Path(tmp) / "out.copc.laz"
        if name.startswith("assign"):
            import copc_octree

            xyz = np.load(xyz_npy)
            center, half = copc_octree.choose_cube(xyz.min(axis=0), xyz.max(axis=0))
            threads = 1 if name == "assign-1" else ALL
            before = peak_rss_mb()
            best = best_seconds(lambda: copc_octree.assign_nodes(xyz, center, half, threads=threads), repeat)
        elif name.startswith("copc"):
            from pointstages import Writer

            arr = np.load(pdal_npy)
            threads = 1 if name == "copc-1" else ALL
            before = peak_rss_mb()
            best = best_seconds(lambda: Writer.copc(filename=str(target), threads=threads, scale_x=0.001, scale_y=0.001,
                                                    scale_z=0.001).pipeline(arr).execute(), repeat)
        else:
            import lazrs

            records = np.load(records_npy)
            vlr = lazrs.LazVlr.new_for_compression(FORMAT, 0, False)

            def encode() -> None:
                with open(target, "wb") as f:
                    comp = lazrs.ParLasZipCompressor(f, vlr)
                    comp.reserve_offset_to_chunk_table()
                    comp.compress_many(records)
                    comp.done()

            before = peak_rss_mb()
            best = best_seconds(encode, repeat)
        size = target.stat().st_size if target.exists() else 0
    return {"seconds": best, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


# ---------------------------------------------------------------- driver

MEASUREMENTS: list[tuple[str, str]] = [
    ("assign-1", "copc_octree.assign_nodes, 1 thread"),
    ("assign-all", f"copc_octree.assign_nodes, {ALL} threads"),
    ("copc-1", "writers.copc, threads=1"),
    ("copc-all", f"writers.copc, threads={ALL}"),
    ("lazrs-par", "lazrs ParLasZipCompressor, same records"),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=4_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip", action="append", default=[], choices=[name for name, _ in MEASUREMENTS],
                        help="leave a measurement out (writers.copc needs about 130 bytes a point)")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    parser.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.prepare:
        prepare(args.points)
        return
    if args.measure:
        print(json.dumps(measure(args.measure, args.points, args.repeat)))
        return
    # ru_maxrss survives fork and exec: the process that starts the measurements stays small.
    subprocess.run([sys.executable, __file__, "--points", str(args.points), "--prepare"], check=True, cwd=ROOT)
    wait = os.environ.get("OMP_WAIT_POLICY", "default")
    print(f"{args.points:,} points (synthcloud format {FORMAT}), best of {args.repeat}, {ALL} processors, "
          f"OMP_WAIT_POLICY {wait}")
    print(f"{'measurement':44} {'s':>7} {'Mpts/s':>8} {'peak MB':>8} {'before':>8} {'B/pt':>6}")
    seconds: dict[str, float] = {}
    for name, label in MEASUREMENTS:
        if name in args.skip:
            continue
        run = subprocess.run([sys.executable, __file__, "--points", str(args.points), "--repeat",
                              str(args.repeat), "--measure", name], capture_output=True, text=True, cwd=ROOT)
        if run.returncode != 0:
            print(f"{label:44} failed: {run.stderr.strip().splitlines()[-1:]}")
            continue
        r = json.loads(run.stdout.strip().splitlines()[-1])
        seconds[name] = r["seconds"]
        per_point = f"{r['bytes'] / args.points:6.2f}" if r["bytes"] else f"{'':>6}"
        print(f"{label:44} {r['seconds']:7.3f} {args.points / r['seconds'] / 1e6:8.2f} "
              f"{r['peak_mb']:8.0f} {r['before_mb']:8.0f} {per_point}")
    if "assign-1" in seconds and "assign-all" in seconds:
        print(f"assign_nodes speed-up, {ALL} threads against 1: {seconds['assign-1'] / seconds['assign-all']:.2f}x")


if __name__ == "__main__":
    main()

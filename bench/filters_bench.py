"""filters.smrf, filters.csf, filters.elm and filters.outlier on a generated cloud.

Generates a synthcloud cloud (cached in bench/out/, its columns cached as .npy) and measures
each filter, as a stage of a pipeline fed with the array, in a fresh subprocess on 1 thread and
on every processor (OMP_NUM_THREADS), reporting Mpts/s and the memory the step added to the
process's peak, in bytes per point. Beside them, measured the same way in the same run:

- the streaming floor: one pass over the same X, Y and Z columns (their sum);
- the authors' cloth simulation filter (PyPI cloth-simulation-filter) on 1 thread, from an
  (n, 3) array to its ground indices, at the same settings as filters.csf;
- the cloth core itself with a team of exactly each thread count (the stage's default team
  takes only processors no other program is running on, so on a busy machine it shrinks).

Each CSF row shows its speed against the authors' package ("x authors", above 1 is faster), and
every row the machine's load when it started (runnable tasks, from /proc/loadavg).

Settings: filters.smrf and filters.csf at their defaults (filters.smrf also with net cutting,
"filters.smrf cut": cut 30), filters.elm at its defaults,
filters.outlier as the noise removal runs it (method "radius", radius 1.0, min_k 5).
Aims: SMRF and ELM at 5 Mpts/s or more on all processors, outlier at 3 Mpts/s or more, CSF
within 2x of the authors' package on one thread and faster on more.

Usage: .venv-test/bin/python3 bench/filters_bench.py [--points N] [--repeat R] [--no-reference] [--stages ...]
       [--threads 1 2 4 8]   (the authors' package, the reference, is in the test environment)
Prints a table; the figures are not checked against targets here.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from measure import best_seconds, ensure_synth, out_folder, peak_rss_mb

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
sys.path.insert(0, str(ROOT / "modules"))
sys.path.insert(0, str(ROOT / "tools"))

SEED = 20261216
ALL = len(os.sched_getaffinity(0))
DTYPE = [("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Classification", "u1"), ("ReturnNumber", "u1"),
         ("NumberOfReturns", "u1")]
STAGES: dict[str, dict] = {
    "filters.smrf": {},
    "filters.smrf cut": {"cut": 30.0},  # a label: the stage is the first word
    "filters.csf": {},
    "filters.elm": {},
    "filters.outlier": {"method": "radius", "radius": 1.0, "min_k": 5},
}


def columns_path(points: int) -> Path:
    return OUT / f"filters_synth_{points}.npy"


def prepare(points: int) -> Path:
    """The cloud's columns as one structured .npy, made once from the synthcloud file, a chunk at
    a time (a 50 M cloud read whole would take more memory than the filters)."""
    npy = columns_path(points)
    if not npy.exists():
        import laspy

        las_path = ensure_synth(OUT / f"filters_synth_{points}.laz", points, 7, SEED)
        tmp = npy.with_suffix(".tmp.npy")
        with laspy.open(las_path) as reader:
            arr = np.lib.format.open_memmap(tmp, mode="w+", dtype=DTYPE, shape=(reader.header.point_count,))
            start = 0
            for chunk in reader.chunk_iterator(2_000_000):
                part = arr[start:start + len(chunk)]
                part["X"], part["Y"], part["Z"] = chunk.x, chunk.y, chunk.z
                part["Classification"] = chunk.classification
                part["ReturnNumber"], part["NumberOfReturns"] = chunk.return_number, chunk.number_of_returns
                start += len(chunk)
            arr.flush()
            del arr
        os.replace(tmp, npy)
    return npy


def measure(kind: str, name: str, points: int, repeat: int) -> dict:
    """One measurement in this process (run by the parent in a fresh subprocess)."""
    from pointstages import Pipeline, make_stage  # imported before the peak is read: code is not data

    if kind == "reference":
        import CSF
    if kind == "team":
        from pointstages._core import csf_ground
    # Mapped, and read once so that its pages are part of the peak before the step: the input
    # is not counted as the step's memory.
    arr = np.load(columns_path(points), mmap_mode="r")
    float(arr["Z"].sum())
    xyz = [np.ascontiguousarray(arr[k]) for k in "XYZ"] if kind == "team" else []
    before = peak_rss_mb()
    if kind == "stage":  # the pipeline works on its own copy of the (read-only) input

        def run() -> None:
            Pipeline(arrays=[arr]).__or__(make_stage(name.split()[0], **STAGES[name])).execute()

        seconds = best_seconds(run, repeat)
    elif kind == "floor":
        seconds = best_seconds(lambda: arr["X"] + arr["Y"] + arr["Z"], repeat)
    elif kind == "team":  # the cloth core at the stage's defaults, its team fixed by the caller
        team = int(os.environ["OMP_NUM_THREADS"])

        def run() -> None:
            csf_ground(*xyz, resolution=1.0, threshold=0.5, hdiff=0.3, step=0.65, rigidness=3, iterations=500,
                       smooth=True, max_cells=1 << 25, threads=team)

        seconds = best_seconds(run, repeat)
    else:  # the authors' cloth simulation filter

        def run() -> None:
            c = CSF.CSF()
            c.params.bSloopSmooth, c.params.cloth_resolution, c.params.rigidness = True, 1.0, 3
            c.params.time_step, c.params.class_threshold, c.params.interations = 0.65, 0.5, 500
            c.setPointCloud(np.c_[arr["X"], arr["Y"], arr["Z"]])
            g, ng = CSF.VecInt(), CSF.VecInt()
            c.do_filtering(g, ng, False)

        seconds = best_seconds(run, repeat)
    return {"seconds": seconds, "peak_added_mb": peak_rss_mb() - before, "points": len(arr)}


def in_subprocess(kind: str, name: str, points: int, repeat: int, threads: int) -> dict:
    env = {**os.environ, "OMP_NUM_THREADS": str(threads)}
    done = subprocess.run([sys.executable, __file__, "--measure", kind, name, "--points", str(points),
                           "--repeat", str(repeat)], capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--no-reference", action="store_true", help="skip the authors' CSF")
    ap.add_argument("--stages", nargs="+", default=list(STAGES), choices=list(STAGES), help="stages to measure")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, ALL], help="thread counts of each stage")
    ap.add_argument("--measure", nargs=2, metavar=("KIND", "NAME"), help=argparse.SUPPRESS)
    ap.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.prepare:
        prepare(args.points)
        return 0
    if args.measure:
        print(json.dumps(measure(*args.measure, args.points, args.repeat)))
        return 0
    # Made in a child: a child's memory peak starts from its parent's size, so this one stays small.
    subprocess.run([sys.executable, __file__, "--prepare", "--points", str(args.points)], check=True)
    runs = [("floor", "one pass over X, Y, Z", 1)]
    if not args.no_reference and "filters.csf" in args.stages:
        runs.append(("reference", "authors' CSF", 1))
    runs += [("stage", name, t) for name in args.stages for t in args.threads]
    if "filters.csf" in args.stages:
        runs += [("team", "filters.csf, fixed team", t) for t in args.threads if t > 1]
    print(f"{args.points:,} points; {ALL} processors; best of {args.repeat}", flush=True)
    print(f"{'step':26}{'threads':>8}{'seconds':>10}{'Mpts/s':>9}{'B/pt':>8}{'x authors':>11}{'load':>6}", flush=True)
    authors = None
    for kind, name, threads in runs:
        load = Path("/proc/loadavg").read_text().split()[3].split("/")[0]
        r = in_subprocess(kind, name, args.points, args.repeat, threads)
        mpts = r["points"] / r["seconds"] / 1e6
        per_point = r["peak_added_mb"] * 2**20 / r["points"]
        if kind == "reference":
            authors = r["seconds"]
        against = f"{authors / r['seconds']:11.2f}" if authors and "csf" in name.lower() else " " * 11
        print(f"{name:26}{threads:8d}{r['seconds']:10.2f}{mpts:9.2f}{per_point:8.1f}{against}{load:>6}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

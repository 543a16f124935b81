"""The import (convert_copc's own tiled route) beside lazrs's parallel compression floor.

Generates a format-7 LAZ cloud with synthcloud (cached in bench/out/) and measures, each in a
fresh subprocess so that each memory peak is its own:

- import: ovitra.do_convert of the cloud into a COPC file, end to end (inspection,
  validation, split, build, rename), with the time of each phase of the tiled build:
  split (inputs cut into tile files), gather (tile files read and turned into output
  records and coordinates), assign (brandel.assign_nodes), compress (lazrs, in parallel,
  inside heskin's add_nodes), write (the rest of add_nodes and finish); and the peaks of
  memory, of the work folder's disk and of open files;
- stages: the stage-layer route (readers.las | writers.copc, the LV_CONVERT_PDAL route);
- floor: lazrs's ParLasZipCompressor encoding the same records in one call, on every
  processor: what compression alone costs;
- decode: lazrs's parallel decoder reading the input once (laspy, LazrsParallel), which an
  import of a LAZ file cannot avoid; the import is also shown against decode + floor. Above 10,000,000 points the floor's rate is
  measured on the first 10,000,000 records (all of them would not fit the memory of one
  process); the stage-layer route holds the whole cloud in memory and is best skipped there.

With --e57 N,M,...: an E57 scan of each size (posed, with intensity and colours, generated once
into bench/out/) turned into the build's LAS file, streamed (brandel's route) beside the
whole-view route it replaced (readers.e57 | writers.las, every scan in memory), each in a
fresh subprocess: seconds and peak memory per size.

Usage: .venv/bin/python3 bench/import_bench.py [--points N] [--repeat R] [--e57 N,M]
Prints a table with each route's Mpts/s and its ratio to the floor; the aim is an import at
0.6 of the floor or better, with a peak memory that does not grow with the input.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from measure import ensure_synth, peak_rss_mb

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "bench" / "out"
sys.path.insert(0, str(ROOT / "tools"))

FORMAT = 7
SEED = 20261216
ALL = len(os.sched_getaffinity(0))
FLOOR_POINTS_MAX = 10_000_000


def synth_path(points: int, seed: int) -> Path:
    return OUT / f"import_synth_{points}_f{FORMAT}_s{seed}.laz"


def e57_path(points: int, seed: int) -> Path:
    return OUT / f"import_synth_{points}_s{seed}.e57"


def ensure_e57(path: Path, points: int, seed: int) -> Path:
    """One posed scan with intensity and colours, a tenth of its points invalid (in a
    subprocess: the generator holds every column)."""
    if path.exists():
        return path
    code = f"""
import numpy as np
from pointstages.private.e57_scan import write_scan
rng, n = np.random.default_rng({seed}), {points}
write_scan({str(path) + ".tmp"!r}, {{
    "cartesianX": rng.uniform(-500, 500, n) + 500000.0, "cartesianY": rng.uniform(-500, 500, n) + 4000000.0,
    "cartesianZ": rng.uniform(0, 50, n), "intensity": rng.integers(0, 4096, n),
    "colorRed": rng.integers(0, 256, n), "colorGreen": rng.integers(0, 256, n), "colorBlue": rng.integers(0, 256, n),
    "cartesianInvalidState": (rng.random(n) < 0.1).astype(np.int64)}},
    limits={{"intensity": (0, 4095), "colorRed": (0, 255), "colorGreen": (0, 255), "colorBlue": (0, 255)}},
    translation=(12.5, -3.25, 100.0), rotation=(0.9238795, 0.0, 0.0, 0.3826834))
"""
    OUT.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-c", code], check=True, cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT / "modules")})
    os.replace(str(path) + ".tmp", path)
    return path


class Peaks(threading.Thread):
    """Samples the work folder's size and this process's open files every 50 ms."""

    def __init__(self, folder: Path) -> None:
        super().__init__(daemon=True)
        self.folder, self.disk, self.files, self.stop = folder, 0, 0, threading.Event()

    def run(self) -> None:
        while not self.stop.wait(0.05):
            self.files = max(self.files, len(os.listdir("/proc/self/fd")))
            size = 0
            for base, _, names in os.walk(self.folder):
                for name in names:
                    try:
                        size += os.stat(os.path.join(base, name)).st_size
                    except OSError:
                        pass
            self.disk = max(self.disk, size)


def _timed(table: dict[str, float], phase: str, fn):
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            table[phase] = table.get(phase, 0.0) + time.perf_counter() - start
    return run


def measure_import(path: Path) -> dict:
    import brandel._build as build
    import heskin._lazrs as lazrs_glue
    import heskin._writer as writer
    import ovitra

    phases: dict[str, float] = {}
    build.tile_las = _timed(phases, "split", build.tile_las)
    build._tile_records = _timed(phases, "gather", build._tile_records)
    build.xyz_from_records = _timed(phases, "gather", build.xyz_from_records)
    build.assign_nodes = _timed(phases, "assign", build.assign_nodes)
    writer._lazrs.compress_chunks = _timed(phases, "compress", lazrs_glue.compress_chunks)
    writer.CopcWriter.add_nodes = _timed(phases, "add_nodes", writer.CopcWriter.add_nodes)
    writer.CopcWriter.finish = _timed(phases, "write", writer.CopcWriter.finish)
    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        out = Path(tmp) / "data.copc.laz"
        peaks = Peaks(Path(tmp))
        peaks.start()
        sys.stdout = open(os.devnull, "w")  # the tool's own result line
        before = peak_rss_mb()
        start = time.perf_counter()
        status = ovitra.do_convert([str(path)], str(out))
        seconds = time.perf_counter() - start
        sys.stdout = sys.__stdout__
        peaks.stop.set()
        peaks.join()
        if status != 0:
            raise RuntimeError("the import failed")
        size = out.stat().st_size
    phases["write"] += phases.pop("add_nodes") - phases["compress"]
    return {"seconds": seconds, "phases": phases, "peak_mb": peak_rss_mb(), "before_mb": before,
            "disk_mb": peaks.disk / 2**20, "open_files": peaks.files, "bytes": size}


def measure_stages(path: Path) -> dict:
    import tavrel
    from pointstages import Reader, Writer

    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        out = Path(tmp) / "data.copc.laz"
        before = peak_rss_mb()
        start = time.perf_counter()
        (Reader(str(path)) | Writer.copc(filename=str(out), forward="all", threads=tavrel.copc_threads())).execute()
        seconds = time.perf_counter() - start
        size = out.stat().st_size
    return {"seconds": seconds, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


def measure_floor(path: Path) -> dict:
    import laspy
    import lazrs
    import numpy as np

    with laspy.open(str(path)) as reader:
        points = reader.read_points(FLOOR_POINTS_MAX)
    records = np.ascontiguousarray(points.array).view(np.uint8).reshape(len(points), -1)
    del points
    vlr = lazrs.LazVlr.new_for_compression(FORMAT, 0, False)
    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        target = Path(tmp) / "floor.laz"
        before = peak_rss_mb()
        start = time.perf_counter()
        with open(target, "wb") as f:
            comp = lazrs.ParLasZipCompressor(f, vlr)
            comp.reserve_offset_to_chunk_table()
            comp.compress_many(records)
            comp.done()
        seconds = time.perf_counter() - start
        size = target.stat().st_size
    # Seconds for the whole cloud at the measured rate.
    scale = _points_of(path) / len(records)
    return {"seconds": seconds * scale, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


def measure_decode(path: Path) -> dict:
    import laspy

    before = peak_rss_mb()
    start = time.perf_counter()
    with laspy.open(str(path), laz_backend=laspy.LazBackend.LazrsParallel) as reader:
        for _ in reader.chunk_iterator(1_000_000):
            pass
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": 0}


def measure_e57_stream(path: Path) -> dict:
    import brandel

    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        before = peak_rss_mb()
        start = time.perf_counter()
        out = brandel._ensure_las(str(path), tmp, 0)
        seconds = time.perf_counter() - start
        size = Path(out).stat().st_size
    return {"seconds": seconds, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


def measure_e57_whole(path: Path) -> dict:
    from pointstages import Reader, Writer

    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        out = Path(tmp) / "in0.las"
        before = peak_rss_mb()
        start = time.perf_counter()
        (Reader(str(path)) | Writer.las(filename=str(out), dataformat_id=3, scale_x=0.001, scale_y=0.001,
                                        scale_z=0.001, offset_x="auto", offset_y="auto", offset_z="auto")).execute()
        seconds = time.perf_counter() - start
        size = out.stat().st_size
    return {"seconds": seconds, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


def _points_of(path: Path) -> int:
    import laspy

    with laspy.open(str(path)) as reader:
        return reader.header.point_count


MEASUREMENTS = {"import": ("import, own tiled route (end to end)", measure_import),
                "stages": ("stage-layer route (writers.copc)", measure_stages),
                "floor": ("lazrs ParLasZipCompressor, same records", measure_floor),
                "decode": ("lazrs parallel decoding of the input", measure_decode)}
E57_MEASUREMENTS = {"e57_stream": ("E57 -> LAS, streamed", measure_e57_stream),
                    "e57_whole": ("E57 -> LAS, whole view (reference)", measure_e57_whole)}


def _run_measure(name: str, points: int, seed: int) -> dict:
    run = subprocess.run([sys.executable, __file__, "--points", str(points), "--seed", str(seed), "--measure", name],
                         capture_output=True, text=True, cwd=ROOT)
    if run.returncode != 0:
        raise RuntimeError(f"{name} failed: {run.stderr.strip().splitlines()[-1:]}")
    return json.loads(run.stdout.strip().splitlines()[-1])


def e57_table(sizes: list[int], seed: int) -> None:
    """Seconds and peak memory of both E57 routes at each size; the streamed files must be
    byte-identical to the reference's."""
    print(f"{'E57 points':>12} {'route':36} {'s':>7} {'Mpts/s':>7} {'peak MB':>8} {'before':>7} {'peak ÷ ref':>10}")
    for points in sizes:
        ensure_e57(e57_path(points, seed), points, seed)
        ref = _run_measure("e57_whole", points, seed)
        for name in ("e57_whole", "e57_stream"):
            r = ref if name == "e57_whole" else _run_measure(name, points, seed)
            print(f"{points:12,} {E57_MEASUREMENTS[name][0]:36} {r['seconds']:7.2f} {points / r['seconds'] / 1e6:7.2f} "
                  f"{r['peak_mb']:8.0f} {r['before_mb']:7.0f} {r['peak_mb'] / ref['peak_mb']:10.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seed", type=int, default=SEED, help="synthcloud seed of the generated cloud")
    parser.add_argument("--skip", action="append", default=[], choices=list(MEASUREMENTS),
                        help="leave a measurement out (the stage-layer route holds the whole cloud in memory)")
    parser.add_argument("--e57", help="E57 sizes to convert, comma-separated (the LAZ measurements are skipped)")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure in E57_MEASUREMENTS:
        print(json.dumps(E57_MEASUREMENTS[args.measure][1](e57_path(args.points, args.seed))))
        return
    if args.e57:
        e57_table([int(n) for n in args.e57.split(",")], args.seed)
        return
    path = synth_path(args.points, args.seed)
    if args.measure:
        print(json.dumps(MEASUREMENTS[args.measure][1](path)))
        return
    ensure_synth(path, args.points, FORMAT, args.seed)
    print(f"{args.points:,} points (synthcloud format {FORMAT} LAZ), best of {args.repeat}, {ALL} processors, "
          f"OMP_WAIT_POLICY {os.environ.get('OMP_WAIT_POLICY', 'default')}")
    print(f"{'measurement':42} {'s':>7} {'Mpts/s':>7} {'÷floor':>6} {'peak MB':>8} {'before':>7}")
    results: dict[str, dict] = {}
    for name in ["floor", "decode", "import", "stages"]:
        if name in args.skip:
            continue
        runs = []
        for _ in range(args.repeat):
            run = subprocess.run([sys.executable, __file__, "--points", str(args.points), "--seed", str(args.seed),
                                  "--measure", name],
                                 capture_output=True, text=True, cwd=ROOT)
            if run.returncode != 0:
                print(f"{MEASUREMENTS[name][0]:42} failed: {run.stderr.strip().splitlines()[-1:]}")
                break
            runs.append(json.loads(run.stdout.strip().splitlines()[-1]))
        if not runs:
            continue
        r = min(runs, key=lambda x: x["seconds"])
        r["peak_mb"] = max(x["peak_mb"] for x in runs)
        results[name] = r
        rate = args.points / r["seconds"] / 1e6
        ratio = f"{results['floor']['seconds'] / r['seconds']:6.2f}" if "floor" in results else f"{'':>6}"
        print(f"{MEASUREMENTS[name][0]:42} {r['seconds']:7.2f} {rate:7.2f} {ratio} {r['peak_mb']:8.0f} {r['before_mb']:7.0f}")
    if {"import", "floor", "decode"} <= results.keys():
        both = results["floor"]["seconds"] + results["decode"]["seconds"]
        print(f"import ÷ (decode + floor): {both / results['import']['seconds']:.2f}")
    if "import" in results:
        r = results["import"]
        print("import phases (s): " + ", ".join(f"{k} {v:.2f}" for k, v in r["phases"].items()))
        print(f"import peaks: work folder {r['disk_mb']:.0f} MB, open files {r['open_files']}, "
              f"memory {r['peak_mb']:.0f} MB ({r['peak_mb'] * 2**20 / args.points:.0f} B/point)")


if __name__ == "__main__":
    main()

"""The import (convert_copc's own tiled route) beside its floor.

Generates a format-7 LAZ cloud with synthcloud (cached in bench/out/) and measures, each in a
process of its own:

- floor: the two steps an import cannot avoid, on every processor, over all the records,
  4,000,000 points at a time: lazrs's parallel decoder reading the input (laspy,
  LazrsParallel) and lazrs's ParLasZipCompressor encoding the same records; each step is
  timed on its own and the floor is their sum;
- import: ovitra.do_convert of the cloud into a COPC file, end to end (inspection,
  validation, split, build, rename), with the time of each phase of the tiled build: split
  (inputs cut into tile files, decoded a chunk ahead in a worker process), tiles (tile files
  read into output records, coordinates, node assignment and the gather into node order,
  summed over the two threads that run them ahead), hand over (add_nodes: statistics, the
  batch copied for the compressing worker, finished batches written), finish (the last
  batches awaited, the hierarchy and the header); and the peaks of memory, of the work
  folder's disk and of open files;
- stages: the stage-layer route (readers.las | writers.copc, the LV_CONVERT_PDAL route),
  which holds the whole cloud in memory and is best skipped at scale.

The parent never holds the cloud (it is generated in a process of its own too), and each
memory figure is the measuring process's own peak, or for the import the peak of it and its
worker processes together (proportional shares, so that the memory they share counts once),
sampled every 50 ms, when that is higher. The CPU column
is user + system seconds of the process and its children. With --busy, one busy loop per
processor runs beside every measurement (another user's all-core job); the ratios are taken
against the floor measured under the same load.

With --e57 N,M,...: an E57 scan of each size (posed, with intensity and colours, generated once
into bench/out/) turned into the build's LAS file, streamed (brandel's route) beside the
whole-view route it replaced (readers.e57 | writers.las, every scan in memory), each in a
fresh subprocess: seconds and peak memory per size.

Usage: .venv/bin/python3 bench/import_bench.py [--points N] [--repeat R] [--busy] [--e57 N,M]
Prints a table with each route's median seconds, Mpts/s, and its time and CPU time against the
floor's (the median of the rounds' ratios); the aim is an import within 1.5 × the floor, with
a peak memory that does not grow with the input.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from measure import peak_rss_mb

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "bench" / "out"
sys.path.insert(0, str(ROOT / "tools"))

FORMAT = 7
SEED = 20261216
ALL = len(os.sched_getaffinity(0))
# Points decoded and encoded at a time by the floor: the import's own write batch.
FLOOR_CHUNK = 4_000_000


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
from pointstages.e57.scan import write_scan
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


def _pss_mb(pid: str) -> float:
    """A process's proportional share of resident memory: pages it shares (the memory files of
    a worker) count once between the processes that map them."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            return next((int(line.split()[1]) / 1024.0 for line in rollup if line.startswith("Pss:")), 0.0)
    except OSError:
        return 0.0


def _tree_rss_mb() -> float:
    """Resident memory of this process and its child processes (workers) at this moment, shared
    pages counted once."""
    children = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                children += f.read().split()
        except OSError:
            pass
    return _pss_mb("self") + sum(_pss_mb(pid) for pid in children)


class Peaks(threading.Thread):
    """Samples the work folder's size, this process's open files and the resident memory of
    this process and its children every 50 ms."""

    def __init__(self, folder: Path) -> None:
        super().__init__(daemon=True)
        self.folder, self.disk, self.files, self.memory, self.stop = folder, 0, 0, 0.0, threading.Event()

    def run(self) -> None:
        while not self.stop.wait(0.05):
            self.files = max(self.files, len(os.listdir("/proc/self/fd")))
            self.memory = max(self.memory, _tree_rss_mb())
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
    import heskin._writer as writer
    import ovitra

    phases: dict[str, float] = {}
    for owner, name, phase in ((build, "tile_las", "split"), (build, "_assigned_tile", "tiles (on 2 threads)"),
                               (writer.CopcWriter, "add_nodes", "hand over"), (writer.CopcWriter, "finish", "finish")):
        if hasattr(owner, name):  # an older build, measured for comparison, may lack one
            setattr(owner, name, _timed(phases, phase, getattr(owner, name)))
    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        out = Path(tmp) / "data.copc.laz"
        peaks = Peaks(Path(tmp))
        peaks.start()
        sys.stdout = open(os.devnull, "w")  # the tool's own result line
        before = peak_rss_mb()
        cpu = _cpu_seconds()
        start = time.perf_counter()
        status = ovitra.do_convert([str(path)], str(out))
        seconds = time.perf_counter() - start
        cpu = _cpu_seconds() - cpu
        sys.stdout = sys.__stdout__
        peaks.stop.set()
        peaks.join()
        if status != 0:
            raise RuntimeError("the import failed")
        size = out.stat().st_size
    # The process's own high-water mark, or the sampled peak of it and its worker together.
    return {"seconds": seconds, "cpu": cpu, "phases": phases, "peak_mb": max(peak_rss_mb(), peaks.memory), "before_mb": before,
            "disk_mb": peaks.disk / 2**20, "open_files": peaks.files, "bytes": size}


def measure_stages(path: Path) -> dict:
    import tavrel
    from pointstages import Reader, Writer

    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        out = Path(tmp) / "data.copc.laz"
        before = peak_rss_mb()
        cpu = _cpu_seconds()
        start = time.perf_counter()
        (Reader(str(path)) | Writer.copc(filename=str(out), forward="all", threads=tavrel.copc_threads())).execute()
        seconds = time.perf_counter() - start
        cpu = _cpu_seconds() - cpu
        size = out.stat().st_size
    return {"seconds": seconds, "cpu": cpu, "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


def measure_floor(path: Path) -> dict:
    import laspy
    import lazrs
    import numpy as np

    vlr = lazrs.LazVlr.new_for_compression(FORMAT, 0, False)
    decode = encode = 0.0
    cpu = _cpu_seconds()
    with tempfile.TemporaryDirectory(dir=OUT) as tmp, open(Path(tmp) / "floor.laz", "wb") as f, \
            laspy.open(str(path), laz_backend=laspy.LazBackend.LazrsParallel) as reader:
        before = peak_rss_mb()
        comp = lazrs.ParLasZipCompressor(f, vlr)
        comp.reserve_offset_to_chunk_table()
        chunks = reader.chunk_iterator(FLOOR_CHUNK)
        while True:
            start = time.perf_counter()
            points = next(chunks, None)
            decode += time.perf_counter() - start
            if points is None:
                break
            records = np.ascontiguousarray(points.array).view(np.uint8).reshape(len(points), -1)
            start = time.perf_counter()
            comp.compress_many(records)
            encode += time.perf_counter() - start
            del points, records
        start = time.perf_counter()
        comp.done()
        encode += time.perf_counter() - start
        size = f.tell()
    return {"seconds": decode + encode, "decode": decode, "encode": encode, "cpu": _cpu_seconds() - cpu,
            "peak_mb": peak_rss_mb(), "before_mb": before, "bytes": size}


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


def _cpu_seconds() -> float:
    """User + system seconds of this process and its finished children."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


MEASUREMENTS = {"floor": ("floor: lazrs decode + encode, 4 M at a time", measure_floor),
                "import": ("import, own tiled route (end to end)", measure_import),
                "stages": ("stage-layer route (writers.copc)", measure_stages)}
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


class Busy:
    """One busy loop per processor in processes of their own, for as long as the context lasts."""

    def __init__(self, on: bool) -> None:
        self.on, self.loops = on, []

    def __enter__(self) -> "Busy":
        if self.on:
            self.loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(ALL)]
        return self

    def __exit__(self, *exc) -> None:
        for loop in self.loops:
            loop.kill()
            loop.wait()


def _generate(path: Path, points: int, seed: int) -> None:
    """The cloud, generated in a process of its own so that no measurement inherits its memory."""
    code = f"from pathlib import Path; from measure import ensure_synth; ensure_synth(Path({str(path)!r}), {points}, {FORMAT}, {seed})"
    subprocess.run([sys.executable, "-c", code], check=True, cwd=ROOT / "bench",
                   env={**os.environ, "PYTHONPATH": os.pathsep.join(str(ROOT / d) for d in ("bench", "tools", "modules"))})


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--seed", type=int, default=SEED, help="synthcloud seed of the generated cloud")
    parser.add_argument("--skip", action="append", default=[], choices=list(MEASUREMENTS),
                        help="leave a measurement out (the stage-layer route holds the whole cloud in memory)")
    parser.add_argument("--busy", action="store_true", help="an all-core busy loop beside every measurement")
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
    _generate(path, args.points, args.seed)
    print(f"{args.points:,} points (synthcloud format {FORMAT} LAZ), {args.repeat} rounds, {ALL} processors, load {os.getloadavg()[0]:.0f}"
          f"{', beside an all-core busy loop' if args.busy else ''}, "
          f"OMP_WAIT_POLICY {os.environ.get('OMP_WAIT_POLICY', 'default')}")
    print(f"{'measurement (median of the rounds)':44} {'s':>7} {'Mpts/s':>7} {'÷floor':>6} {'cpu s':>7} {'÷floor':>6} "
          f"{'peak MB':>8}")
    results: dict[str, dict] = {}
    names = [name for name in MEASUREMENTS if name not in args.skip]
    rounds: list[dict[str, dict]] = []
    with Busy(args.busy):
        # Rounds of every measurement in turn: the ratio is taken within each round, against the
        # floor measured just before under the same load, and the median of the rounds shown.
        for _ in range(args.repeat):
            rounds.append({})
            for name in names:
                run = subprocess.run([sys.executable, __file__, "--points", str(args.points), "--seed", str(args.seed),
                                      "--measure", name], capture_output=True, text=True, cwd=ROOT)
                if run.returncode != 0:
                    print(f"{MEASUREMENTS[name][0]:44} failed: {run.stderr.strip().splitlines()[-1:]}")
                    continue
                rounds[-1][name] = json.loads(run.stdout.strip().splitlines()[-1])
    for name in names:
        runs = [r for r in rounds if name in r]
        if not runs:
            continue
        results[name] = r = dict(sorted((x[name] for x in runs), key=lambda x: x["seconds"])[len(runs) // 2])
        r["peak_mb"] = max(x[name]["peak_mb"] for x in runs)
        paired = [x for x in runs if "floor" in x]
        ratio = cpu_ratio = f"{'':>6}"
        if paired:
            ratio = f"{statistics.median(x[name]['seconds'] / x['floor']['seconds'] for x in paired):6.2f}"
            cpu_ratio = f"{statistics.median(x[name]['cpu'] / x['floor']['cpu'] for x in paired):6.2f}"
        print(f"{MEASUREMENTS[name][0]:44} {r['seconds']:7.2f} {args.points / r['seconds'] / 1e6:7.2f} {ratio} "
              f"{r['cpu']:7.1f} {cpu_ratio} {r['peak_mb']:8.0f}")
    if "floor" in results:
        r = results["floor"]
        print(f"floor steps (s): decode {r['decode']:.2f}, encode {r['encode']:.2f}")
    if "import" in results:
        r = results["import"]
        print("import phases (s): " + ", ".join(f"{k} {v:.2f}" for k, v in r["phases"].items()))
        print(f"import peaks: work folder {r['disk_mb']:.0f} MB, open files {r['open_files']}, "
              f"memory {r['peak_mb']:.0f} MB ({r['peak_mb'] * 2**20 / args.points:.0f} B/point)")


if __name__ == "__main__":
    main()

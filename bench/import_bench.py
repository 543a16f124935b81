"""The import as the user waits for it, beside its floor.

For each size, a format-7 LAZ cloud generated with synthcloud (cached in bench/out/) is
imported, and whole processes are timed in turns (reference, route, reference, route, ...),
so that each pair meets the same load. Each route is `lumivex-cmd run_import` into a new
project, from the command to its reply, which comes once the bundle is on disk (synced and
renamed into place), beside the reference of the steps it cannot avoid:

- import: the cloud converted (the tool's start, the inspection, the build, the project
  document and the bundle write included), beside "reencode": one process that decodes every
  record with lazrs (laspy's LazrsParallel) and compresses them with lazrs's
  ParLasZipCompressor on every processor, 4,000,000 points at a time;
- stages: the same through the stage-layer route (LV_CONVERT_PDAL: readers.las |
  writers.copc, the whole cloud in memory), beside "reencode";
- copy: the COPC file the program made of the cloud (cached in bench/out/), copied as it is and
  its every chunk decoded by the tool as the import check reads it, beside "decode": one
  process that decodes every chunk of that file with lazrs on every processor (laspy's
  LazrsParallel), 4,000,000 points at a time.

Each pair gives the ratio route ÷ reference of wall time and of CPU time (user + system of
the process and of everything it started); the table shows the minimum, median and maximum
over the pairs. Peak memory comes from one more run of each, untimed, in a fresh process: the
largest sum, sampled every 50 ms, of the resident memory of the whole process tree, pages that
its processes share (the workers' memory files) counted once. With --busy, one busy loop per
processor runs beside every run (another user's all-core job).

With --e57 N,M,...: an E57 scan of each size (posed, with intensity and colours, generated once
into bench/out/) turned into the build's LAS file, streamed (brandel's route) beside the
whole-view route it replaced (readers.e57 | writers.las, every scan in memory), each in a
fresh subprocess: seconds and peak memory per size.

Usage: .venv/bin/python3 bench/import_bench.py [--points 10M,20M,40M] [--pairs P] [--busy]
       [--routes import,stages,copy] [--e57 N,M]
The aim: an import within 1.5 × its reference at every size, idle and loaded.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

from measure import out_folder, peak_rss_mb, run_measured

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
LUMIVEX_CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
sys.path.insert(0, str(ROOT / "tools"))

FORMAT = 7
SEED = 20261216
ALL = len(os.sched_getaffinity(0))
# Points the references decode (and encode) at a time.
REFERENCE_CHUNK = 4_000_000


@dataclass(frozen=True)
class Route:
    """An import route: its input (the synthcloud LAZ or the COPC made of it), the reference
    it is held against, and the environment it runs with."""

    source: str
    reference: str
    env: dict[str, str] = field(default_factory=dict)


ROUTES = {"import": Route("laz", "reencode"), "stages": Route("laz", "reencode", {"LV_CONVERT_PDAL": "1"}),
          "copy": Route("copc", "decode")}


def synth_path(points: int, seed: int) -> Path:
    return OUT / f"import_synth_{points}_f{FORMAT}_s{seed}.laz"


def copc_path(points: int, seed: int) -> Path:
    return OUT / f"import_synth_{points}_f{FORMAT}_s{seed}.copc.laz"


def ensure_copc(laz: Path, path: Path) -> Path:
    """The COPC file the program makes of the cloud: imported once, taken out of its project."""
    if path.exists():
        return path
    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        argv, env = _command("import", laz, Path(tmp))
        run = subprocess.run(argv, env=env, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError(f"the COPC file of {laz.name} was not made: {run.stderr.strip()[-300:]}")
        with zipfile.ZipFile(Path(tmp) / "project.pcproj") as bundle, bundle.open("data.copc.laz") as member, \
                open(str(path) + ".tmp", "wb") as out:
            shutil.copyfileobj(member, out, 1 << 24)
    os.replace(str(path) + ".tmp", path)
    return path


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
    subprocess.run([sys.executable, "-c", code], check=True, cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT / "modules")})
    os.replace(str(path) + ".tmp", path)
    return path


def reencode(src: str, dst: str) -> None:
    """Every record of src decoded and compressed again with lazrs, REFERENCE_CHUNK at a time."""
    import laspy
    import lazrs
    import numpy as np

    with laspy.open(src, laz_backend=laspy.LazBackend.LazrsParallel) as reader, open(dst, "wb") as f:
        vlr = lazrs.LazVlr.new_for_compression(reader.header.point_format.id, 0, False)
        comp = lazrs.ParLasZipCompressor(f, vlr)
        comp.reserve_offset_to_chunk_table()
        for points in reader.chunk_iterator(REFERENCE_CHUNK):
            comp.compress_many(np.ascontiguousarray(points.array).view(np.uint8).reshape(len(points), -1))
        comp.done()


def decode(src: str, dst: str) -> None:
    """Every chunk of src decoded with lazrs, REFERENCE_CHUNK points at a time; nothing written."""
    import laspy

    with laspy.open(src, laz_backend=laspy.LazBackend.LazrsParallel) as reader:
        for _ in reader.chunk_iterator(REFERENCE_CHUNK):
            pass


REFERENCES = {"reencode": reencode, "decode": decode}


def _command(run: str, src: Path, folder: Path) -> tuple[list[str], dict[str, str]]:
    """The process of a route or a reference, writing into folder, and its environment."""
    if run in REFERENCES:
        return [sys.executable, __file__, "--reference", run, str(src), str(folder / "reference.laz")], dict(os.environ)
    args = json.dumps({"inputs": [str(src)], "projectPath": str(folder / "project.pcproj")})
    # A cache folder of its own: the working COPC goes with the run's folder.
    return [str(LUMIVEX_CMD), "run_import", args], {**os.environ, "XDG_CACHE_HOME": str(folder / "cache"),
                                                    **ROUTES[run].env}


def run_once(run: str, src: Path, points: int, memory: bool = False) -> dict[str, float]:
    """One whole process of a route or a reference: wall and CPU seconds, and with memory the tree's peak."""
    with tempfile.TemporaryDirectory(dir=OUT) as tmp:
        argv, env = _command(run, src, Path(tmp))
        done = run_measured(argv, env=env, cwd=ROOT, memory=memory, interval=0.05)
    text = done.stdout + done.stderr
    if done.returncode != 0 or (run not in REFERENCES and json.loads(done.stdout).get("points") != points):
        raise RuntimeError(f"{run} failed: {text.strip()[-300:]}")
    return {"seconds": done.seconds, "cpu": done.cpu, "peak_mb": done.peak_mb}


def _spread(values: list[float]) -> str:
    return f"{min(values):5.2f} {statistics.median(values):6.2f} {max(values):5.2f}"


def size_rows(sources: dict[str, Path], points: int, pairs: int, routes: list[str]) -> None:
    """The table's rows for one size: each route against its reference, pair by pair."""
    inputs = {route: sources[ROUTES[route].source] for route in routes}
    inputs.update({ROUTES[route].reference: sources[ROUTES[route].source] for route in routes})
    peaks = {run: run_once(run, src, points, memory=True)["peak_mb"] for run, src in inputs.items()}
    runs: dict[str, list[dict[str, float]]] = {run: [] for run in inputs}
    loads = []
    for _ in range(pairs):
        loads.append(os.getloadavg()[0])
        for run, src in inputs.items():
            runs[run].append(run_once(run, src, points))
    load = statistics.median(loads)
    for route in routes:
        name = ROUTES[route].reference
        ref = runs[name]
        ratio = [r["seconds"] / f["seconds"] for r, f in zip(runs[route], ref)]
        cpu = [r["cpu"] / f["cpu"] for r, f in zip(runs[route], ref)]
        print(f"{points / 1e6:6.0f}M {route:7} {name:8} {load:5.1f} {statistics.median(f['seconds'] for f in ref):7.2f} "
              f"{statistics.median(r['seconds'] for r in runs[route]):7.2f}  {_spread(ratio)}  {_spread(cpu)} "
              f"{peaks[name]:8.0f} {peaks[route]:8.0f}", flush=True)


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


E57_MEASUREMENTS = {"e57_stream": ("E57 -> LAS, streamed", measure_e57_stream),
                    "e57_whole": ("E57 -> LAS, whole view (reference)", measure_e57_whole)}


def _run_measure(name: str, points: int, seed: int) -> dict:
    run = subprocess.run([sys.executable, __file__, "--e57-points", str(points), "--seed", str(seed), "--measure", name],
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


def _size(text: str) -> int:
    """A point count: digits, or a number of millions ending in M."""
    return int(float(text[:-1]) * 1_000_000) if text.upper().endswith("M") else int(text)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", default="10M,20M,40M", help="cloud sizes, comma-separated (10M or 10000000)")
    parser.add_argument("--pairs", type=int, default=5, help="reference and import runs in turns at each size")
    parser.add_argument("--seed", type=int, default=SEED, help="synthcloud seed of the generated clouds")
    parser.add_argument("--busy", action="store_true", help="an all-core busy loop beside every run")
    parser.add_argument("--routes", default="import", help=f"routes to time, comma-separated ({', '.join(ROUTES)})")
    parser.add_argument("--e57", help="E57 sizes to convert, comma-separated (the LAZ measurements are skipped)")
    parser.add_argument("--reference", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    parser.add_argument("--e57-points", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reference:
        name, src, dst = args.reference
        REFERENCES[name](src, dst)
        return
    if args.measure:
        print(json.dumps(E57_MEASUREMENTS[args.measure][1](e57_path(args.e57_points, args.seed))))
        return
    if args.e57:
        e57_table([_size(n) for n in args.e57.split(",")], args.seed)
        return
    sizes = [_size(n) for n in args.points.split(",")]
    routes = args.routes.split(",")
    if unknown := [route for route in routes if route not in ROUTES]:
        parser.error(f"unknown routes: {', '.join(unknown)}")
    sources = {}
    for points in sizes:
        laz = synth_path(points, args.seed)
        _generate(laz, points, args.seed)
        sources[points] = {"laz": laz}
        if "copy" in routes:
            sources[points]["copc"] = ensure_copc(laz, copc_path(points, args.seed))
    print(f"synthcloud format {FORMAT} LAZ, {args.pairs} pairs a size, {ALL} processors"
          f"{', beside an all-core busy loop' if args.busy else ''}; load: the median of the 1-minute load average"
          " before each pair")
    print(f"{'points':7} {'route':7} {'ref':8} {'load':>5} {'ref s':>7} {'s':>7}  {'÷ref min median max':>18}  "
          f"{'cpu ÷ref min median max':>18} {'ref MB':>8} {'peak MB':>8}")
    with Busy(args.busy):
        for points in sizes:
            size_rows(sources[points], points, args.pairs, routes)


if __name__ == "__main__":
    main()

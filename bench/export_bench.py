"""Export with edits applied (apply_edits.py) beside the floor of each format, with each run's
memory peak.

Prepares (cached in bench/out/) a format-7 project COPC file from a synthcloud cloud sorted
into octree nodes of up to 50k points (heskin_bench's octree), a second file of every fourth
node, a job file of 20 edit groups (lassos, a clip box, intensity bands, exclusions) and one
of none (the route's own cost, without the edit kernel).
Then, each in its own process so each peak is its own:

- floors: every chunk of the project file decoded by lazrs on all cores
  (decompress_points_with_chunk_table over batches of about 4M points), what a LAS export
  cannot avoid; the same chunks decoded and encoded again (ParLasZipCompressor.compress_chunks),
  what a LAZ or COPC export cannot avoid; and laspy reading the whole file and pye57 writing its
  points as one scan (write_scan_raw with pye57's own choices: 32-bit coordinates, colours cut
  to 8 bits), the naive E57 export;
- apply_edits.py in each format on the whole file, and on the quarter file: a peak that grows
  with the file shows up as a difference between the two.

Each export runs --repeat times, each time right after a run of its format's floor; the best
time and the highest peak are reported, with Mpts/s and the time over the floor: the median of
the pairs' ratios, so that a load that comes and goes falls on both sides of each ratio.

Usage: .venv/bin/python3 bench/export_bench.py [--points N] [--repeat R] [--formats copc,las,laz,e57]
       [--copc PROJECT.copc.laz]  (a file made by the import tool, e.g. for 50M points, whose
       preparation from synthcloud would not fit in memory here)
"""
from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import heskin
from heskin_bench import FORMAT, SPACING_DIVISOR, ensure_nodes, load_meta, node_batches
from measure import out_folder

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
LAUNCHER = ROOT / "resources" / "tools" / "apply_edits.py"
QUARTER = 4
BATCH_POINTS = 4_000_000
GROUP_COUNT = 20
# Each format's floor: the work its export cannot avoid, or the naive way to the same file.
FLOORS = {"las": "decode", "laz": "decode+encode", "copc": "decode+encode", "e57": "laspy+pye57"}


# ---------------------------------------------------------------- preparation

def project_path(points: int, every: int) -> Path:
    return OUT / f"project_{points}_every{every}.copc.laz"


def write_project(points: int, every: int) -> Path:
    """The cached nodes written as one COPC file through heskin, batched as the transcode does."""
    path = project_path(points, every)
    if path.exists():
        return path
    ensure_nodes(points)
    meta = load_meta(points)
    layout = heskin.layout_for_new(FORMAT, int(meta["point_len"]), tuple(meta["scales"].tolist()),
                                   tuple(meta["offsets"].tolist()), tuple(meta["center"].tolist()),
                                   float(meta["halfsize"]), 2.0 * float(meta["halfsize"]) / SPACING_DIVISOR)
    layout["legacy_count"] = 1
    tmp = path.with_suffix(".tmp")
    writer = heskin.CopcWriter(str(tmp), layout)
    keys, parts, held = [], [], 0
    for key, rec in node_batches(points, every):
        keys.append(key)
        parts.append(rec)
        held += len(rec)
        if held >= BATCH_POINTS:
            writer.add_nodes(keys, parts)
            keys, parts, held = [], [], 0
    writer.add_nodes(keys, parts)
    for key in meta["empties"]:
        writer.add_node(tuple(int(v) for v in key), np.empty((0, int(meta["point_len"])), dtype=np.uint8))
    writer.finish()
    tmp.rename(path)
    return path


def quarter_of(copc: Path) -> Path:
    """Every fourth node of a given project file, streamed node by node."""
    path = OUT / f"{copc.name.split('.')[0]}_every{QUARTER}.copc.laz"
    if path.exists():
        return path
    layout = heskin.read_layout(copc)
    tmp = path.with_suffix(".tmp")
    writer = heskin.CopcWriter(str(tmp), layout)
    for i, (node, rec) in enumerate(heskin.node_reader(copc, layout)):
        if i % QUARTER == 0:
            writer.add_node(node["key"], rec)
    writer.finish()
    tmp.rename(path)
    return path


def project_files(points: int, copc: Path | None) -> tuple[Path, Path]:
    """(whole project file, quarter file): a given COPC file, or one made from synthcloud."""
    if copc is not None:
        return copc, quarter_of(copc)
    return write_project(points, 1), write_project(points, QUARTER)


def job_path(copc: Path, count: int) -> Path:
    """`count` edit groups over the project's cube: strips, a clip box, intensity bands and deletions."""
    path = OUT / f"export_job_{copc.name.split('.')[0]}_{count}.json"
    if path.exists():
        return path
    info = heskin.read_layout(copc)["copc_info"]
    center = [float(v) for v in np.frombuffer(info, dtype="<f8", count=3)]
    half = float(np.frombuffer(info, dtype="<f8", count=1, offset=24)[0])
    proj = [1 / half, 0, 0, 0, 0, 1 / half, 0, 0, 0, 0, 1 / (4 * half), 0, 0, 0, 0, 1]
    ident = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]

    def lasso(x0: float, y0: float, x1: float, y1: float) -> dict:
        return {"op": "add", "view": ident, "proj": proj, "width": 1000.0, "height": 1000.0,
                "polygon": [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]}

    groups = []
    for i in range(count):
        x0 = 50.0 * i
        op = lasso(x0, 100.0 + 20 * i, x0 + 120.0, 700.0 + 10 * i)
        if i % 3 == 1:
            op["intMin"], op["intMax"] = 1000, 40000
        if i % 4 == 2:
            op["excludeClasses"] = [2]
        if i == 7:
            op["clip"] = [1 / half, 0, 0, 0, 0, 1 / half, 0, 0, 0, 0, 1 / half, 0, 0, 0, 0, 1]
        groups.append({"targetClass": 64 if i in (5, 15) else [2, 3, 4, 5, 6, 7][i % 6], "ops": [op]})
    path.write_text(json.dumps({"origin": center, "groups": groups, "seg": None}), encoding="utf-8")
    return path


# ---------------------------------------------------------------- measurements

def measure_reference(copc: Path, encode: bool = True) -> dict:
    """lazrs decodes every chunk of the file and (with `encode`) encodes it again, batch by
    batch, on all cores."""
    import lazrs

    layout = heskin.read_layout(copc)
    plen = layout["point_len"]
    vlr = lazrs.LazVlr.new_for_compression(layout["pdrf"], plen - heskin.STD_LEN[layout["pdrf"]], True)
    nodes = layout["nodes"]
    start = time.perf_counter()
    total = 0
    with open(copc, "rb") as f:
        i = 0
        while i < len(nodes):
            batch, held = [], 0
            while i < len(nodes) and (not batch or held + nodes[i]["count"] <= BATCH_POINTS):
                batch.append(nodes[i])
                held += nodes[i]["count"]
                i += 1
            f.seek(batch[0]["offset"])
            data = f.read(batch[-1]["offset"] + batch[-1]["size"] - batch[0]["offset"])
            rec = np.empty((held, plen), dtype=np.uint8)
            lazrs.decompress_points_with_chunk_table(data, layout["laszip_record_data"], rec,
                                                     [(n["count"], n["size"]) for n in batch])
            total += held
            if not encode:
                continue
            parts, at = [], 0
            for n in batch:
                parts.append(rec[at : at + n["count"]])
                at += n["count"]
            out = io.BytesIO()
            comp = lazrs.ParLasZipCompressor(out, vlr)
            comp.compress_chunks(parts)
            comp.done()
    return {"seconds": time.perf_counter() - start, "points": total}


def measure_naive_e57(copc: Path) -> dict:
    """laspy reads the whole file, the points not marked deleted or duplicate go to pye57 as
    one scan."""
    import laspy
    import pye57

    out = OUT / "naive.e57"
    start = time.perf_counter()
    las = laspy.read(copc)
    keep = (np.asarray(las.classification) != 64) & (np.asarray(las.classification) != 65)
    data = {"cartesianX": np.asarray(las.x)[keep], "cartesianY": np.asarray(las.y)[keep],
            "cartesianZ": np.asarray(las.z)[keep], "intensity": np.asarray(las.intensity)[keep]}
    if "red" in las.point_format.dimension_names:
        for name, dim in (("colorRed", "red"), ("colorGreen", "green"), ("colorBlue", "blue")):
            data[name] = np.asarray(getattr(las, dim))[keep] // 257
    e57 = pye57.E57(str(out), mode="w")
    e57.write_scan_raw(data)
    e57.close()
    seconds = time.perf_counter() - start
    out.unlink()
    return {"seconds": seconds, "points": len(keep)}


# Floors that are programs of their own, timed as whole processes like the exports; the others
# time only the work.
WHOLE_PROCESS = ("laspy+pye57",)
MEASURE_FLOORS = {
    "decode": lambda copc: measure_reference(copc, encode=False),
    "decode+encode": lambda copc: measure_reference(copc, encode=True),
    "laspy+pye57": measure_naive_e57,
}


def measure_export(copc: Path, job: Path, fmt: str) -> dict:
    out = OUT / f"export_out.{fmt}"
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, str(LAUNCHER), str(copc), str(out), str(job), fmt],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    stdout, stderr = proc.stdout.read(), proc.stderr.read()
    result = json.loads(stdout.strip().splitlines()[-1]) if stdout.strip() else {"ok": False, "error": stderr}
    if status != 0 or not result.get("ok"):
        raise RuntimeError(f"export {fmt} failed: {result}")
    for path in (out, Path(str(out) + ".classes.json")):
        path.unlink()
    return {"seconds": seconds, "points": result["input_points"], "peak_mb": usage.ru_maxrss / 1024.0}


def measure_floor(name: str, points: int, copc: Path | None) -> dict:
    """A floor in a fresh process; one that is a program of its own is timed as a whole process,
    like the exports, the others time only their work."""
    start = time.perf_counter()
    floor = in_child(name, points, copc)
    if name in WHOLE_PROCESS:
        floor["seconds"] = time.perf_counter() - start
    return floor


def in_child(kind: str, points: int, copc: Path | None) -> dict:
    """One step in a fresh process, so that its memory peak is its own."""
    argv = [sys.executable, __file__, "--measure", kind, "--points", str(points)] + (["--copc", str(copc)] if copc else [])
    out = subprocess.run(argv, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=15_000_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--formats", default="copc,las,laz,e57")
    parser.add_argument("--copc", type=Path, help="a project COPC file to export instead of a synthcloud one")
    parser.add_argument("--measure", choices=["prepare", *MEASURE_FLOORS])
    args = parser.parse_args()
    if args.measure == "prepare":
        full, _ = project_files(args.points, args.copc)
        for count in (GROUP_COUNT, 0):
            job_path(full, count)
        print("{}")
        return
    if args.measure:
        print(json.dumps(MEASURE_FLOORS[args.measure](project_files(args.points, args.copc)[0])))
        return

    in_child("prepare", args.points, args.copc)
    full, quarter = project_files(args.points, args.copc)
    cases = [(fmt, count) for fmt in args.formats.split(",") for count in (GROUP_COUNT, 0)]
    floors: dict[str, list[dict]] = {}
    results: dict[tuple[str, int], list[dict]] = {}
    for _ in range(args.repeat):
        for fmt, count in cases:
            floor = measure_floor(FLOORS[fmt], args.points, args.copc)
            floors.setdefault(FLOORS[fmt], []).append(floor)
            run = measure_export(full, job_path(full, count), fmt)
            run["ratio"] = run["seconds"] / floor["seconds"]
            results.setdefault((fmt, count), []).append(run)
    points = floors[FLOORS[cases[0][0]]][0]["points"]
    print(f"export of {points:,} points, {os.cpu_count()} cores, load {os.getloadavg()[0]:.0f}; "
          "groups 0 shows the route without the edit kernel")
    for name, runs in floors.items():
        best = min(r["seconds"] for r in runs)
        print(f"floor {name:<14} best {best:7.2f} s {points / best / 1e6:6.1f} Mpts/s")
    print(f"{'format':<7}{'groups':>7}{'seconds':>9}{'Mpts/s':>9}{'floor':>15}{'÷ floor':>9}{'peak MiB':>10}"
          f"{'quarter MiB':>13}")
    for (fmt, count), runs in results.items():
        best = min(r["seconds"] for r in runs)
        peak = max(r["peak_mb"] for r in runs)
        small = measure_export(quarter, job_path(full, count), fmt)["peak_mb"]
        ratio = statistics.median(r["ratio"] for r in runs)
        print(f"{fmt:<7}{count:>7}{best:>9.2f}{points / best / 1e6:>9.1f}{FLOORS[fmt]:>15}{ratio:>9.2f}{peak:>10.0f}"
              f"{small:>13.0f}")


if __name__ == "__main__":
    main()

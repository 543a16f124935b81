"""The stage layer's LAS/LAZ reading and writing beside laspy doing the same job, same run.

Generates a format-7 cloud with synthcloud (cached in bench/out/) as LAZ and as LAS, then
measures each job in a fresh subprocess per run, so each memory peak is its own:

- read: readers.las (one structured array with PDAL's dimension names and types) against
  laspy.read (the packed records; LAZ decoded by lazrs on all cores);
- write: writers.las of that array (given the input's format, version, scales and offsets, as
  `forward` hands them on in a pipeline from a file) against laspy writing the same points
  from the same array (a LasData filled field by field, LAZ by parallel lazrs).
  The array is read first, untimed. A third row, laspy-records, is laspy writing the packed
  records it read (no conversion at all): the floor of the file writing and compression.

Every written file is a new one: overwriting, laspy truncates its last output first and reuses
its pages, where writers.las keeps the old file whole until the new one replaces it (2x slower
then for LAS at 20 M points on a machine short of free memory). The ways of a job take turns
run by run. Prints per job the best time over --repeat runs, Mpts/s and the peak resident
memory per point, and on the pointstages row the ratios against the references: rate ratio =
laspy's time / ours (>= 1: as fast or faster; for writing against laspy doing the same job and
against laspy-records), peak ratio = our peak / laspy's, and for writing the bytes per point our
peak lies above laspy-records', against the size of one point in the array the job starts from
(the one copy of the points allowed beyond laspy's own memory).

Usage: .venv/bin/python3 bench/pointstages_bench.py [--points N] [--repeat R]
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

from measure import fastest_run, out_folder

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
PYTHON = sys.executable

# Runs in a child: one job one way; prints seconds, points and the peak RSS.
CHILD = r"""
import json, resource, sys, time
sys.path[:0] = [sys.argv[4] + "/modules", sys.argv[4] + "/tools"]
import laspy, numpy as np
from pointstages import Reader, Writer
path, how, job = sys.argv[1], sys.argv[2], sys.argv[3]
if job == "read":
    t = time.perf_counter()
    if how == "pointstages":
        p = Reader.las(filename=path).pipeline()
        n = p.execute()
    else:
        n = len(laspy.read(path).points)
elif how == "laspy-records":
    las = laspy.read(path)
    n, out = len(las.points), sys.argv[5]
    t = time.perf_counter()
    las.write(out, laz_backend=laspy.LazBackend.LazrsParallel)
else:
    p = Reader.las(filename=path).pipeline()
    n = p.execute()
    arr, header = p.arrays[0], laspy.open(path).header
    out = sys.argv[5]
    t = time.perf_counter()
    if how == "pointstages":
        facts = {f"{kind}_{axis}": float(getattr(header, kind + "s")[i]) for kind in ("scale", "offset")
                 for i, axis in enumerate("xyz")}
        Writer.las(filename=out, dataformat_id=header.point_format.id, minor_version=header.version.minor,
                   **facts).pipeline(arr).execute()
    else:
        las = laspy.LasData(laspy.LasHeader(version=header.version, point_format=header.point_format.id))
        las.header.scales, las.header.offsets = header.scales, header.offsets
        las.points = laspy.ScaleAwarePointRecord.zeros(n, header=las.header)
        las.x, las.y, las.z = arr["X"], arr["Y"], arr["Z"]
        for name, field in FIELDS.items():
            if name in arr.dtype.names and field in las.point_format.dimension_names:
                las[field] = arr[name]
        las.scan_angle = np.rint(arr["ScanAngleRank"] / 0.006).astype(np.int16)
        for bit, field in enumerate(("synthetic", "key_point", "withheld", "overlap")):
            las[field] = (arr["ClassFlags"] >> bit) & 1
        las.write(out, laz_backend=laspy.LazBackend.LazrsParallel)
sec = time.perf_counter() - t
print(json.dumps({"seconds": sec, "points": n, "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "copy": arr.itemsize if "arr" in dir() else 0}))
""".replace("FIELDS", repr({
    "Intensity": "intensity", "ReturnNumber": "return_number", "NumberOfReturns": "number_of_returns",
    "ScanDirectionFlag": "scan_direction_flag", "EdgeOfFlightLine": "edge_of_flight_line",
    "Classification": "classification", "UserData": "user_data", "PointSourceId": "point_source_id",
    "GpsTime": "gps_time", "ScanChannel": "scanner_channel", "Red": "red", "Green": "green", "Blue": "blue",
    "Infrared": "nir",
}))


def sample(points: int) -> tuple[Path, Path]:
    laz, las = OUT / f"ps_{points}.laz", OUT / f"ps_{points}.las"
    if not laz.exists():
        subprocess.run([PYTHON, str(ROOT / "tools" / "synthcloud"), str(laz), "--points", str(points),
                        "--format", "7", "--seed", "3"], check=True, stdout=subprocess.DEVNULL)
    if not las.exists():
        subprocess.run([PYTHON, "-c", "import laspy,sys; laspy.read(sys.argv[1]).write(sys.argv[2])", str(laz), str(las)],
                       check=True)
    return laz, las


def measure(path: Path, hows: tuple[str, ...], job: str, repeat: int) -> dict[str, dict]:
    """The fastest run of each way, the ways taking turns run by run, so that a change in the
    machine's load falls on all of them alike."""
    runs: dict[str, list] = {how: [] for how in hows}
    for _ in range(repeat):
        for how in hows:
            target = OUT / f"written_{how}{path.suffix}"
            target.unlink(missing_ok=True)  # a new file each run, as an export writes (see the note above)
            out = subprocess.run([PYTHON, "-c", CHILD, str(path), how, job, str(ROOT), str(target)], check=True,
                                 capture_output=True, text=True)
            runs[how].append(json.loads(out.stdout))
    for how in hows:
        (OUT / f"written_{how}{path.suffix}").unlink(missing_ok=True)
    return {how: fastest_run(r, "peak") for how, r in runs.items()}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=2_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{'job':<10} {'who':<14} {'points':>10} {'s':>7} {'Mpts/s':>8} {'B/pt peak':>10}   ratios")
    for path in sample(args.points):
        for job in ("read", "write"):
            hows = ("pointstages", "laspy") + (("laspy-records",) if job == "write" else ())
            results = measure(path, hows, job, args.repeat)
            ours, ref = results["pointstages"], results["laspy"]
            for who, r in results.items():
                n = r["points"]
                ratios = ""
                if who == "pointstages":
                    ratios = f"rate / laspy {ref['seconds'] / r['seconds']:.2f}, peak / laspy {r['peak'] / ref['peak']:.2f}"
                    if job == "write":
                        own = results["laspy-records"]
                        ratios += (f", rate / laspy-records {own['seconds'] / r['seconds']:.2f}, peak over laspy-records "
                                   f"{(r['peak'] - own['peak']) / n:.1f} B/pt (array {r['copy']} B/pt)")
                print(f"{job + ' ' + path.suffix[1:]:<10} {who:<14} {n:>10} {r['seconds']:>7.3f} "
                      f"{n / r['seconds'] / 1e6:>8.2f} {r['peak'] / n:>10.1f}   {ratios}")

if __name__ == "__main__":
    main()

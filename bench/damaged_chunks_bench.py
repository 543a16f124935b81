"""Memory of every route that decodes point data, on copies of a sample COPC file damaged at one
byte of its point data, beside the same route on the sound file.

Copies of simple.copc.laz of the shared samples (las/ of ../shared/data beside the repository,
of the folder LUMIVEX_SAMPLE_DATA names, or --samples) are damaged at single random bytes of its
chunks (fixed seed; byte 5,426 XOR 0x5A, the high byte of one chunk's Z layer size, always among
them). Each copy goes through each route as the program runs it (build/app/src/cli/lumivex-cmd):
run_export in the four formats,
run_process (a tiled and a whole-file run, duplicates, baking, segmentation), run_import_check,
and run_import of the copy merged with simple.laz (a single COPC input would be copied, not
decoded). Every run is measured from a process of its own: the peak resident memory of the
command's whole process tree (bench/measure.py run_measured), printed beside the peak of the same
route on the sound file, measured in the same run; the summary gives each route's worst run over
its sound run, and how many run_export runs reached 600 MiB.

Then the reviewed damage again on copies whose LAZ record lies about its chunks, named ".laz"
so that the import reads them as a LAZ file, not as a COPC to copy: the record as written,
the record saying compressor 2 (point-wise chunks, though its items are layered ones), and a
second copy of the record saying compressor 2 in place of the last VLR. Each route's peak on
them is printed beside its peak on the sound file under the same name.

Usage: .venv/bin/python3 bench/damaged_chunks_bench.py [--runs 20] [--seed 5426] [--routes export-las,import]
       [--sections bytes,records] [--samples /path/to/shared/data/las]
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "modules"))
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools"))

import sample_data  # noqa: E402
from measure import run_measured  # noqa: E402

CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
SAMPLES = sample_data.path("las")
SAMPLE, MERGED_WITH = "simple.copc.laz", "simple.laz"
# The damage the review found: the high byte of one chunk's Z layer size.
REVIEWED = (5426, 0x5A)
LIMIT_MB = 600.0

Args = Callable[[Path, Path, Path], tuple[str, dict]]


def _export(fmt: str) -> Args:
    return lambda src, work, samples: ("run_export", {
        "input": str(src), "output": str(work / f"out.{fmt}"), "format": fmt, "origin": [0, 0, 0], "groups": []})


def _process(op: str, overlay: bool) -> Args:
    return lambda src, work, samples: ("run_process", {
        "input": str(src), "op": op, "params": {}, "origin": [0, 0, 0], "groups": [], "overlayOut": overlay})


ROUTES: dict[str, Args] = {
    "export-copc": _export("copc"),
    "export-las": _export("las"),
    "export-laz": _export("laz"),
    "export-e57": _export("e57"),
    "process-tiled": _process("denoise", True),
    "process-whole": _process("ground", False),
    "process-dedup": _process("dedup", True),
    "process-bake": _process("bake", True),
    "segment": _process("segment", True),
    "import-check": lambda src, work, samples: ("run_import_check", {"inputs": [str(src)]}),
    "import": lambda src, work, samples: ("run_import", {"inputs": [str(src), str(samples / MERGED_WITH)],
                                                         "projectPath": str(work / "p.pcproj")}),
}


def damages(sample: Path, runs: int, seed: int) -> list[tuple[int, int]]:
    """(byte, XOR mask): the reviewed damage and `runs` random bytes of the sample's chunks."""
    import heskin

    layout = heskin.read_layout(sample)
    inside = np.concatenate([np.arange(n["offset"], n["offset"] + n["size"]) for n in layout["nodes"]])
    rng = np.random.default_rng(seed)
    picked = rng.choice(inside[inside != REVIEWED[0]], size=runs, replace=False)
    return [REVIEWED] + [(int(at), int(rng.integers(1, 256))) for at in picked]


def _laz_records(data: bytes) -> list[tuple[int, int]]:
    """(header offset, payload length) of each VLR."""
    header_size, _, count = struct.unpack_from("<HII", data, 94)
    records, at = [], header_size
    for _ in range(count):
        length = struct.unpack_from("<H", data, at + 20)[0]
        records.append((at, length))
        at += 54 + length
    return records


def _laz_record_at(data: bytes) -> tuple[int, int]:
    """(header offset, payload length) of the LAZ record."""
    return next(r for r in _laz_records(data) if data[r[0] + 2: r[0] + 16] == b"laszip encoded")


def _says_compressor_2(data: bytearray) -> None:
    at, _ = _laz_record_at(data)
    struct.pack_into("<H", data, at + 54, 2)


def _second_copy_says_compressor_2(data: bytearray) -> None:
    at, length = _laz_record_at(data)
    last, room = _laz_records(data)[-1]
    assert last != at and room >= length, "the sample's last VLR cannot hold a copy of the LAZ record"
    data[last + 2: last + 20] = data[at + 2: at + 20]
    data[last + 54: last + 54 + length] = data[at + 54: at + 54 + length]
    struct.pack_into("<H", data, last + 54, 2)


# The reviewed damage on copies whose LAZ record lies: (name, change of the record).
RECORD_LIES: list[tuple[str, Callable[[bytearray], None]]] = [
    ("record as written", lambda data: None),
    ("compressor 2", _says_compressor_2),
    ("second copy, compressor 2", _second_copy_says_compressor_2),
]


def measure(route: str, src: Path, samples: Path) -> dict:
    """One route on `src`, in a work folder of its own: peak MiB and the reply."""
    with tempfile.TemporaryDirectory(prefix="damaged-") as work:
        name, args = ROUTES[route](src, Path(work), samples)
        # The command's cache folder (its job files, overlays, working COPC) goes with the run.
        done = run_measured([str(CMD), name, json.dumps(args)], env=dict(os.environ, XDG_CACHE_HOME=work),
                            interval=0.002)
    reply = (done.stdout.strip() or done.stderr.strip()).splitlines()[-1:] or [""]
    return {"peak_mb": done.peak_mb, "ok": done.returncode == 0 and '"ok":false' not in reply[0], "reply": reply[0][:160]}


def measured(route: str, src: Path, samples: Path) -> dict:
    """measure() in a fresh interpreter, so that nothing of this one counts."""
    out = subprocess.run([sys.executable, __file__, "--samples", str(samples), "--measure", route, str(src)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def byte_damages(args: argparse.Namespace, routes: list[str], tmp: Path) -> None:
    """Every route on the sample damaged at single bytes, beside the sound file."""
    sound = tmp / "sound.copc.laz"
    shutil.copyfile(args.samples / SAMPLE, sound)
    reference = {route: measured(route, sound, args.samples) for route in routes}
    print(f"{'route':<15}{'sound MiB':>10}  reply on the sound file")
    for route, r in reference.items():
        print(f"{route:<15}{r['peak_mb']:>10.0f}  {r['reply'][:90]}")
    print()
    print(f"{'byte':>6}{'xor':>5}  {'route':<15}{'peak MiB':>9}{'× sound':>9}  refused  reply")
    worst: dict[str, float] = {}
    exports = over = 0
    data = (args.samples / SAMPLE).read_bytes()
    for at, mask in damages(args.samples / SAMPLE, args.runs, args.seed):
        copy = tmp / f"damaged-{at}.copc.laz"
        damaged = bytearray(data)
        damaged[at] ^= mask
        copy.write_bytes(damaged)
        for route in routes:
            r = measured(route, copy, args.samples)
            ratio = r["peak_mb"] / reference[route]["peak_mb"]
            worst[route] = max(worst.get(route, 0.0), r["peak_mb"])
            if route.startswith("export-"):
                exports += 1
                over += r["peak_mb"] >= LIMIT_MB
            print(f"{at:>6}{mask:>#5x}  {route:<15}{r['peak_mb']:>9.0f}{ratio:>9.2f}  "
                  f"{'no' if r['ok'] else 'yes':<7}  {r['reply'][:70]}", flush=True)
    print()
    print(f"{'route':<15}{'sound MiB':>10}{'worst MiB':>10}{'× sound':>9}")
    for route in routes:
        print(f"{route:<15}{reference[route]['peak_mb']:>10.0f}{worst[route]:>10.0f}"
              f"{worst[route] / reference[route]['peak_mb']:>9.2f}")
    print(f"run_export runs at or above {LIMIT_MB:.0f} MiB: {over} of {exports}")


def record_lies(args: argparse.Namespace, routes: list[str], tmp: Path) -> None:
    """Every route on the reviewed damage under each lie of the LAZ record, beside the sound
    file under the same name."""
    data = (args.samples / SAMPLE).read_bytes()
    sound = tmp / "sound.laz"
    sound.write_bytes(data)
    copies = []
    for i, (name, lie) in enumerate(RECORD_LIES):
        damaged = bytearray(data)
        damaged[REVIEWED[0]] ^= REVIEWED[1]
        lie(damaged)
        copy = tmp / f"lie-{i}.laz"
        copy.write_bytes(damaged)
        copies.append((name, copy))
    print(f"byte {REVIEWED[0]:,} XOR {REVIEWED[1]:#x}, named .laz: peak MiB of each route (refused: *)")
    print(f"{'route':<15}{'sound':>8}" + "".join(f"{name:>28}" for name, _ in RECORD_LIES))
    for route in routes:
        cells = []
        for _, copy in copies:
            r = measured(route, copy, args.samples)
            cells.append(f"{r['peak_mb']:.0f}{'' if r['ok'] else ' *'}")
        print(f"{route:<15}{measured(route, sound, args.samples)['peak_mb']:>8.0f}"
              + "".join(f"{cell:>28}" for cell in cells), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20, help="random damages besides the reviewed one")
    parser.add_argument("--seed", type=int, default=5426)
    parser.add_argument("--routes", default=",".join(ROUTES), help="comma-separated, of: " + ", ".join(ROUTES))
    parser.add_argument("--sections", default="bytes,records",
                        help="comma-separated, of: bytes (single-byte damages), records (lying LAZ records)")
    parser.add_argument("--samples", type=Path, default=SAMPLES, help="folder of simple.copc.laz and simple.laz")
    parser.add_argument("--measure", nargs=2, metavar=("ROUTE", "FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure[0], Path(args.measure[1]), args.samples)))
        return
    routes = args.routes.split(",")
    sections = args.sections.split(",")
    with tempfile.TemporaryDirectory(prefix="damaged-copies-") as tmp:
        if "bytes" in sections:
            byte_damages(args, routes, Path(tmp))
            print()
        if "records" in sections:
            record_lies(args, routes, Path(tmp))


if __name__ == "__main__":
    main()

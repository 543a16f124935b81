"""The user's whole path through the program at scale, each step by the command-line driver
(build/app/src/cli/lumivex-cmd) and the real launchers, beside lazrs references measured in
the same run.

For each size (a synthcloud LAZ cloud of format 7, cached in the work folder):

- import (run_import), open_project and extract_project_copc of the bundle;
- run_process on the overlay route, as the page runs it: ground (SMRF, CSF, SMRF with ELM),
  noise removal with the ground overlay as input, duplicate thinning, tree segmentation;
- run_export of the edit log (20 groups: lassos, a clip box, intensity bands, deletions) over
  the ground overlay to COPC, LAS, LAZ and E57;
- save_project_with_overlay into the bundle, open_project of it, run_batch_export (LAZ) of it;
- the same cloud cut into --tiles files: run_import of all of them into one project, and
  run_batch_import of each into its own.

Each step's wall time, Mpts/s and peak memory (of the step's whole process tree: the driver, its
launcher and the workers the launcher starts; measure.run_measured) are printed as the step ends,
with two ratios: the step's rate over its reference, measured right after the step so that both
meet the same load on a shared machine (read: lazrs decoding every node of the project file on
all cores; transcode: decoding and encoding them again, the work an import or export cannot
avoid), and, from the second size on, its rate over the rate of the first size (1.0 means the
rate holds). The work folder needs about 60 bytes a point of disk; the launchers' temporaries go
to XDG_CACHE_HOME inside it.

Not in the default suite: .venv/bin/python3 bench/scale_bench.py [--points 10000000,100000000]
    [--tiles 8] [--steps import,smrf,...] [--work DIR]
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "modules"))

from measure import out_folder, run_measured  # noqa: E402

SEED = 20261216
EXPORT_FORMATS = ("copc", "las", "laz", "e57")
GROUND = {
    "smrf": {"method": "smrf", "elm": False, "window": 18, "slope": 0.15, "threshold": 0.5, "cell": 1.0},
    "csf": {"method": "csf", "elm": False, "resolution": 0.5, "rigidness": 2, "threshold": 0.3, "hdiff": 0.3},
    "smrf_elm": {"method": "smrf", "elm": True, "window": 18, "slope": 0.15, "threshold": 0.5, "cell": 1.0},
}
STEPS = ("import", "open", "extract", "smrf", "csf", "smrf_elm", "denoise", "dedup", "segment",
         *(f"export_{f}" for f in EXPORT_FORMATS), "save", "reopen", "batch_export", "import_tiles",
         "batch_import")
# The reference each step's rate is set against.
REFERENCE = {"import": "transcode", "import_tiles": "transcode", "batch_import": "transcode",
             "batch_export": "transcode", **{f"export_{f}": "transcode" for f in EXPORT_FORMATS}}


class SizeFiles:
    """The files of one size inside the work folder."""

    def __init__(self, work: Path, points: int) -> None:
        self.dir = work / f"{points}"
        self.src = self.dir / "cloud.laz"
        self.tiles = self.dir / "tiles"
        self.bundle = self.dir / "project.pcproj"
        self.copc = self.dir / f"project{points}.copc.laz"
        self.ground = self.dir / "ground.ovl"
        self.out = self.dir / "out"


def ensure_cloud(p: SizeFiles, points: int, tiles: int) -> None:
    """The cloud and its tiles (contiguous runs of its points, as flight lines are), made once."""
    import laspy
    import synthcloud

    p.dir.mkdir(parents=True, exist_ok=True)
    if not synthcloud.truth_paths(p.src)[1].exists():
        print(f"generating {points:,} points", file=sys.stderr, flush=True)
        synthcloud.generate(p.src, points, fmt=7, seed=SEED)
        synthcloud.truth_paths(p.src)[0].unlink()
    if tiles and not (p.tiles / "done").exists():
        shutil.rmtree(p.tiles, ignore_errors=True)
        p.tiles.mkdir()
        per = -(-points // tiles)
        with laspy.open(str(p.src), laz_backend=laspy.LazBackend.LazrsParallel) as reader:
            for i in range(tiles):
                with laspy.open(str(p.tiles / f"tile{i}.laz"), mode="w", header=reader.header,
                                laz_backend=laspy.LazBackend.LazrsParallel) as writer:
                    left = min(per, points - i * per)
                    while left > 0:
                        chunk = reader.read_points(min(left, 4_000_000))
                        if len(chunk) == 0:
                            break
                        writer.write_points(chunk)
                        left -= len(chunk)
        (p.tiles / "done").touch()


def drive(name: str, args_json: str) -> dict[str, Any]:
    """Runs the driver once and waits for it: exit status, output, wall seconds, the peak memory
    of its process tree."""
    run = run_measured([str(CMD), name, args_json], interval=0.05)
    return {"status": run.returncode, "stdout": run.stdout, "stderr": run.stderr,
            "seconds": run.seconds, "peak_mb": run.peak_mb}


def call(env: dict[str, str], name: str, args: dict[str, Any]) -> dict[str, Any]:
    """One command by the driver, started from a fresh small process: a child's wait4 peak
    counts the memory of the process it was forked from, and this one holds the references'
    buffers."""
    run = subprocess.run([sys.executable, __file__, "--drive", name, json.dumps(args)],
                         capture_output=True, text=True, env=env, check=True)
    r = json.loads(run.stdout)
    if r["status"] != 0:
        raise RuntimeError(f"{name} failed: {r['stderr'].strip()[-2000:]}")
    reply = json.loads(r["stdout"]) if r["stdout"].strip() else None
    if isinstance(reply, dict) and reply.get("ok") is False:
        raise RuntimeError(f"{name} failed: {reply}")
    return {"reply": reply, "seconds": r["seconds"], "peak_mb": r["peak_mb"]}


def keep(path: str, dest: Path) -> None:
    """A file the driver left in the cache, moved beside the work (a later command sweeps it)."""
    os.replace(path, dest)


class Table:
    """The rows, printed as the steps end; the first size's rates are the base of the later ones'."""

    def __init__(self) -> None:
        self.base: dict[str, float] = {}
        print(f"{'points':>12} {'step':<13}{'seconds':>9}{'Mpts/s':>8}{'peak MiB':>9}  {'reference':<10}"
              f"{'ref Mpts/s':>11}{'vs ref':>8}{'vs base':>8}", flush=True)

    def row(self, points: int, key: str, seconds: float, peak_mb: float, first: bool, ref: str,
            ref_mpts: float | None) -> None:
        mpts = points / seconds / 1e6
        if first:
            self.base[key] = mpts
        vs_ref = f"{mpts / ref_mpts:8.3f}" if ref_mpts else f"{'':>8}"
        vs_base = f"{mpts / self.base[key]:8.2f}" if not first and key in self.base else f"{'':>8}"
        ref_text = f"{ref_mpts:>11.1f}" if ref_mpts else f"{'':>11}"
        print(f"{points:>12,} {key:<13}{seconds:>9.1f}{mpts:>8.2f}{peak_mb:>9.0f}  {ref:<10}{ref_text}{vs_ref}{vs_base}",
              flush=True)


def reference_rate(copc: Path, ref: str) -> float | None:
    """Mpts/s of lazrs decoding (read) or decoding and encoding (transcode) every node of the
    project file; None while there is none."""
    import export_bench

    if not copc.exists():
        return None
    r = export_bench.measure_reference(copc, encode=ref == "transcode")
    return r["points"] / r["seconds"] / 1e6


def run_steps(p: SizeFiles, points: int, tiles: int, steps: list[str], table: Table, first: bool) -> None:
    env = dict(os.environ, XDG_CACHE_HOME=str(p.dir / "cache"))
    shutil.rmtree(p.out, ignore_errors=True)
    p.out.mkdir()

    def report(key: str, seconds: float, peak_mb: float) -> None:
        """The step's row, with its reference measured now, beside it in time."""
        ref = REFERENCE.get(key, "read")
        table.row(points, key, seconds, peak_mb, first, ref, reference_rate(p.copc, ref))

    def step(key: str, name: str, args: dict[str, Any], project_file: Callable[[Any], str] | None = None) -> Any:
        """Runs the step if asked for; `project_file` gives the path in its reply of a project
        file, which takes the place of p.copc before the reference reads it."""
        if key not in steps:
            return None
        print(f"{points:,} {key} ...", file=sys.stderr, flush=True)
        r = call(env, name, args)
        if project_file is not None and r["reply"]:
            keep(project_file(r["reply"]), p.copc)
        report(key, r["seconds"], r["peak_mb"])
        return r["reply"]

    # The import's COPC is the project file until extract_project_copc gives the same bytes again.
    step("import", "run_import", {"inputs": [str(p.src)], "projectPath": str(p.bundle)}, lambda reply: reply["copc"])
    step("open", "open_project", {"path": str(p.bundle)})
    step("extract", "extract_project_copc", {"path": str(p.bundle)}, lambda reply: reply)
    copc = str(p.copc)

    def process(key: str, op: str, params: dict[str, Any], overlay_in: Path | None = None) -> str | None:
        args = {"input": copc, "op": op, "params": params, "origin": [], "groups": [], "overlayOut": True}
        if overlay_in:
            args["overlayIn"] = str(overlay_in)
        reply = step(key, "run_process", args)
        return reply["output"] if reply else None

    for key, params in GROUND.items():
        output = process(key, "ground", params)
        if output and key == "smrf":
            keep(output, p.ground)
    process("denoise", "denoise", {"radius": 1.5, "min_k": 4}, p.ground)
    process("dedup", "dedup", {"voxel": 0.05}, p.ground)
    seg = process("segment", "segment", {"hagMin": 0.5, "sensor": "uav", "grain": "normal"}, p.ground)
    if seg:
        os.remove(seg)

    import export_bench

    job = json.loads(export_bench.job_path(p.copc, export_bench.GROUP_COUNT).read_text(encoding="utf-8"))
    for fmt in EXPORT_FORMATS:
        target = p.out / f"export.{fmt if fmt != 'copc' else 'copc.laz'}"
        step(f"export_{fmt}", "run_export", {"input": copc, "output": str(target), "format": fmt,
                                            "origin": job["origin"], "groups": job["groups"], "overlay": str(p.ground)})
        for f in (target, Path(str(target) + ".classes.json")):
            f.unlink(missing_ok=True)

    project = {"classes": {}, "editLog": job["groups"], "origin": job["origin"]}
    step("save", "save_project_with_overlay", {"path": str(p.bundle), "project": project, "overlay": str(p.ground)})
    step("reopen", "open_project", {"path": str(p.bundle)})
    step("batch_export", "run_batch_export", {"project": str(p.bundle), "output": str(p.out / "batch.laz"),
                                               "format": "laz"})
    if tiles:
        inputs = sorted(str(t) for t in p.tiles.glob("tile*.laz"))
        reply = step("import_tiles", "run_import", {"inputs": inputs, "projectPath": str(p.out / "tiles.pcproj")})
        if reply:
            os.remove(reply["copc"])
        if "batch_import" in steps:
            print(f"{points:,} batch_import ...", file=sys.stderr, flush=True)
            runs = [call(env, "run_batch_import", {"input": t, "projectPath": str(p.out / f"t{i}.pcproj")})
                    for i, t in enumerate(inputs)]
            report("batch_import", sum(r["seconds"] for r in runs), max(r["peak_mb"] for r in runs))
    shutil.rmtree(p.out, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", default="10000000,100000000", help="sizes, the first the base of the rate ratio")
    parser.add_argument("--tiles", type=int, default=8)
    parser.add_argument("--steps", default=",".join(STEPS))
    parser.add_argument("--work", type=Path, default=out_folder() / "scale")
    parser.add_argument("--drive", nargs=2, metavar=("NAME", "JSON"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.drive:
        print(json.dumps(drive(*args.drive)))
        return
    steps = args.steps.split(",")
    unknown = set(steps) - set(STEPS)
    if unknown:
        parser.error(f"unknown steps: {sorted(unknown)}")
    table = Table()
    for i, points in enumerate(int(v) for v in args.points.split(",")):
        p = SizeFiles(args.work, points)
        ensure_cloud(p, points, args.tiles)
        run_steps(p, points, args.tiles, steps, table, first=i == 0)


if __name__ == "__main__":
    main()

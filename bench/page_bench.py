"""The page's viewer in the real window (under Xvfb, the software renderer), on generated
projects: time from "open" to the first frame and to the full point budget; one decode
worker's rate beside laz-perf's own decode of the same chunks in node; frame time at the
default budget beside an empty scene; and the page's memory (the web process's peak
resident size), which must not grow with the project's size.

Projects are made once from synthcloud clouds through the program's own import
(bench/out/page_N.pcproj). Usage: .venv/bin/python3 bench/page_bench.py [--points N ...]
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from measure import children, ensure_synth, out_folder

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
PROGRAM = ROOT / "build" / "app" / "lumivex"
CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
sys.path.insert(0, str(ROOT / "tools"))


def ensure_project(points: int) -> Path:
    project = OUT / f"page_{points}.pcproj"
    if not project.exists():
        laz = ensure_synth(OUT / f"page_{points}.laz", points, fmt=7, seed=12)
        with tempfile.TemporaryDirectory() as cache:
            print(f"importing {laz.name}", file=sys.stderr, flush=True)
            subprocess.run([str(CLI), "run_import", json.dumps({"inputs": [str(laz)], "projectPath": str(project)})],
                           env=dict(os.environ, XDG_CACHE_HOME=cache), check=True, capture_output=True)
        project.with_name(project.name + ".lock").unlink(missing_ok=True)
    return project


def web_process_rss_mb(parent: int) -> float:
    """Resident size of the program's web processes (the page, its workers and its GL), its
    children of that name; one that ends meanwhile counts nothing."""
    total = 0
    for pid in children(parent):
        try:
            text = Path(f"/proc/{pid}/status").read_text()
            command = Path(f"/proc/{pid}/cmdline").read_text(errors="ignore")
        except OSError:
            continue
        fields = dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)
        if "WebKitWebProcess" in fields.get("Name", "") + command:
            total += int(fields.get("VmRSS", "0 kB").split()[0])
    return total / 1024


def run_bench_window(name: str, bench: dict, timeout: float, watch=lambda pid, log: contextlib.nullcontext()) -> dict:
    """Runs bench/<name>.js, bundled after `const BENCH = bench`, in the program under its
    test hook until the window closes; the report's result. The program's output (the page's
    console too) goes to bench/out/<name>.program.log; `watch(pid, log)` is held while the
    program runs (a sampler of its memory, say). A program still running after `timeout` s
    is killed."""
    bundle = subprocess.run([str(ROOT / "node_modules" / ".bin" / "esbuild"), str(ROOT / "bench" / f"{name}.js"),
                             "--bundle", "--format=iife", "--log-level=warning"], check=True, capture_output=True, text=True).stdout
    log_path = OUT / f"{name}.program.log"
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        script = tmp / "bench.js"
        script.write_text("const BENCH = " + json.dumps(bench) + ";\n" + bundle)
        report = tmp / "report.json"
        env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", XDG_CACHE_HOME=str(tmp / "cache"), XDG_DATA_HOME=str(tmp / "data"),
                   LUMIVEX_TEST_SCRIPT=str(script), LUMIVEX_TEST_REPORT=str(report), LUMIVEX_TEST_SNAPSHOT=str(tmp / "screenshot.png"))
        with log_path.open("w") as log:
            child = subprocess.Popen([str(PROGRAM)], env=env, stdout=log, stderr=subprocess.STDOUT)
            with watch(child.pid, log_path):
                try:
                    child.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
                    raise
        if not report.exists():
            raise SystemExit(f"the program wrote no report (see {log_path})")
        return json.loads(report.read_text())["result"]


def run_page(project: Path, out: Path) -> dict:
    bundle = subprocess.run([str(ROOT / "node_modules" / ".bin" / "esbuild"), str(ROOT / "bench" / "page_bench.js"),
                             "--bundle", "--format=iife", "--log-level=warning"], check=True, capture_output=True, text=True).stdout
    with tempfile.TemporaryDirectory() as tmp_text:
        tmp = Path(tmp_text)
        script = tmp / "bench.js"
        script.write_text("const BENCH = " + json.dumps({"project": str(project)}) + ";\n" + bundle)
        report = tmp / "report.json"
        env = dict(os.environ, XDG_CACHE_HOME=str(tmp / "cache"), XDG_DATA_HOME=str(tmp / "data"), LUMIVEX_TEST_SCRIPT=str(script),
                   LUMIVEX_TEST_REPORT=str(report), LUMIVEX_TEST_SNAPSHOT=str(out / "screenshot.png"))
        child = subprocess.Popen([str(PROGRAM)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = 0.0
        while child.poll() is None:
            peak = max(peak, web_process_rss_mb(child.pid))
            time.sleep(0.2)
        result = json.loads(report.read_text())["result"]
        result["webProcessPeakMb"] = peak
        (out / f"{project.stem}.report.json").write_text(json.dumps(result))
        return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, nargs="+", default=[10_000_000, 100_000_000])
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        # One private display for the whole run.
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -noreset", sys.executable, __file__, "--points",
                                *map(str, args.points)])
    rows = []
    for points in args.points:
        project = ensure_project(points)
        r = run_page(project, OUT)
        chunks_file = OUT / f"page_{points}.chunks.json"
        chunks_file.write_text(json.dumps(r["chunks"]))
        node = json.loads(subprocess.run(["node", str(ROOT / "bench" / "page_decode.mjs"), str(chunks_file)],
                                         check=True, capture_output=True, text=True).stdout)
        worker_rate = r["decode"]["points"] / r["decode"]["ms"] / 1000
        node_rate = node["points"] / node["ms"] / 1000
        rows.append((points, r, worker_rate, node_rate))
    print(f"{'points':>12} {'first frame s':>13} {'full budget s':>13} {'drawn':>10} {'worker Mpts/s':>13} "
          f"{'laz-perf node':>13} {'ratio':>6} {'frame ms':>9} {'empty ms':>9} {'ratio':>6} {'web MB':>7}")
    for points, r, worker_rate, node_rate in rows:
        print(f"{points:>12,} {r['firstFrameMs'] / 1000:>13.2f} {r['fullBudgetMs'] / 1000:>13.2f} {r['visiblePoints']:>10,} "
              f"{worker_rate:>13.2f} {node_rate:>13.2f} {worker_rate / node_rate:>6.2f} {r['frameMs']:>9.1f} "
              f"{r['emptyFrameMs']:>9.1f} {r['frameMs'] / max(r['emptyFrameMs'], 1e-3):>6.1f} {r['webProcessPeakMb']:>7.0f}")
    print(f"point budget {rows[0][1]['budget']:,} (表示品質 320); web MB = peak resident size of the page's process")
    return 0


if __name__ == "__main__":
    sys.exit(main())

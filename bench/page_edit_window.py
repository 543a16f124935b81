"""A long edit log in the real window (under Xvfb, the software renderer): time from
"open" to the full point budget of a generated project, without an edit log and with
one of 200 lasso operations (20 groups of 10, drawn on the view the project opens with,
as bench/page_edit_bench.py makes them), the two opened in turns, each in a fresh
program. The aim: with the log within 1.3 x of without.

Usage: .venv/bin/python3 bench/page_edit_window.py [--points N] [--rounds R]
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
from pathlib import Path

from page_bench import OUT, PROGRAM, ROOT, ensure_project


def run_window(bench: dict) -> dict:
    bundle = subprocess.run([str(ROOT / "node_modules" / ".bin" / "esbuild"), str(ROOT / "bench" / "page_edit_window.js"),
                             "--bundle", "--format=iife", "--log-level=warning"], check=True, capture_output=True, text=True).stdout
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        script = tmp / "bench.js"
        script.write_text("const BENCH = " + json.dumps(bench) + ";\n" + bundle)
        report = tmp / "report.json"
        env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", XDG_CACHE_HOME=str(tmp / "cache"), XDG_DATA_HOME=str(tmp / "data"), LUMIVEX_TEST_SCRIPT=str(script),
                   LUMIVEX_TEST_REPORT=str(report), LUMIVEX_TEST_SNAPSHOT=str(tmp / "screenshot.png"))
        with (OUT / "page_edit_window.program.log").open("w") as log:
            subprocess.run([str(PROGRAM)], env=env, stdout=log, stderr=subprocess.STDOUT, timeout=900, check=False)
        if not report.exists():
            raise SystemExit(f"the program wrote no report (see {OUT / 'page_edit_window.program.log'})")
        return json.loads(report.read_text())["result"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", sys.executable, __file__,
                                "--points", str(args.points), "--rounds", str(args.rounds)])
    OUT.mkdir(parents=True, exist_ok=True)
    plain = ensure_project(args.points)
    logged = OUT / f"page_{args.points}_log.pcproj"
    shutil.copy(plain, logged)
    made = run_window({"project": str(plain), "logProject": str(logged)})
    print(f"log of {made['logOperations']} operations written into {logged.name}", file=sys.stderr, flush=True)
    times: dict[str, list[float]] = {"without": [], "with": []}
    for _ in range(args.rounds):
        for name, project in (("without", plain), ("with", logged)):
            r = run_window({"project": str(project)})
            if r["fullBudgetMs"] is None or (name == "with") != (r["edits"] > 0):
                print(f"run {name} did not reach the full budget with the log as meant: {r}", file=sys.stderr)
                return 1
            times[name].append(r["fullBudgetMs"] / 1000)
    without, with_log = statistics.median(times["without"]), statistics.median(times["with"])
    print(f"points {args.points:,}, point budget {r['budget']:,}, {args.rounds} rounds, each project opened in a fresh program")
    print(f"time to the full budget without a log   {without:6.2f} s  (median; runs {', '.join(f'{t:.2f}' for t in times['without'])})")
    print(f"time to the full budget with the log    {with_log:6.2f} s  (median; runs {', '.join(f'{t:.2f}' for t in times['with'])})")
    print(f"with / without                          {with_log / without:6.2f} x  (aim: 1.3 x at most)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

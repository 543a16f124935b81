"""Running a page self-test in the real program: the script bundled with its fixtures, the
program started with the test hook's environment, its report read back. Shared by the
viewer and edit checks."""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

from page_end import last_step, page_failures
from window_check import REPO, CheckFailed, report_faults

HERE = Path(__file__).resolve().parent


class Faults(list):
    """What a check found wrong, in order."""

    def check(self, ok: bool, what: str) -> None:
        if not ok:
            self.append(what)


def start_run(program: Path, out: Path) -> Path:
    """`out` made ready for this run (earlier screenshots removed); the program's command-line driver."""
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.png"):
        old.unlink()
    return program.parent / "src" / "cli" / "lumivex-cmd"


def command(cli: Path, env: dict, name: str, args: dict):
    """One command of the program through its command-line driver; its reply."""
    done = subprocess.run([str(cli), name, json.dumps(args)], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def page_env(tmp: Path) -> dict:
    """The program's environment: its cache and data folders inside `tmp`."""
    return dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", XDG_CACHE_HOME=str(tmp / "cache"),
                XDG_DATA_HOME=str(tmp / "data"))


def run_page(program: Path, out: Path, env: dict, tmp: Path, selftest: str, test: dict, timeout: int,
             wrap: tuple[str, ...] = ()) -> tuple[dict, list[str]]:
    """Runs `selftest` (a script beside this file, bundled with `LUMIVEX_TEST = test`) in the
    program until it closes the window; (the report's result, the steps that failed). `wrap`
    goes before the program's path (a mount namespace, say)."""
    esbuild = REPO / "node_modules" / ".bin" / "esbuild"
    bundled = subprocess.run([str(esbuild), str(HERE / selftest), "--bundle", "--format=iife", "--log-level=warning"],
                             check=True, capture_output=True, text=True).stdout
    script = tmp / selftest
    script.write_text("const LUMIVEX_TEST = " + json.dumps(test) + ";\n" + bundled)
    report_path = out / "report.json"
    report_path.unlink(missing_ok=True)
    env = dict(env, LUMIVEX_TEST_SCRIPT=str(script), LUMIVEX_TEST_REPORT=str(report_path),
               LUMIVEX_TEST_SNAPSHOT=str(out / "screenshot.png"))
    log_path = out / "program.log"
    with log_path.open("w") as log:
        began = time.monotonic()
        child = subprocess.Popen([*wrap, str(program)], env=env, stdout=log, stderr=subprocess.STDOUT)
        ended = wait_for_end(child, report_path, timeout)
    if not report_path.exists():
        raise CheckFailed(f"no report written ({ended}; {last_step(log_path)}; see program.log)")
    result = json.loads(report_path.read_text())["result"]
    failed = page_failures(result, log_path, began)
    if ended != "ended":
        failed.append(f"the program {ended} after writing its report (see program.log)")
    return result, failed


# Once the report is written the window is gone; the program has this long to exit.
EXIT_AFTER_REPORT_S = 60


def wait_for_end(child: subprocess.Popen, report_path: Path, timeout: int) -> str:
    """Waits for the program to exit, killing it when it has not within `timeout` s, or
    within EXIT_AFTER_REPORT_S of its report; how it ended, in words."""
    deadline = time.monotonic() + timeout
    reported_at = None
    while child.poll() is None:
        now = time.monotonic()
        if reported_at is None and report_path.exists():
            reported_at = now
        if now > deadline or (reported_at is not None and now - reported_at > EXIT_AFTER_REPORT_S):
            child.kill()
            child.wait()
            return (f"did not exit within {EXIT_AFTER_REPORT_S} s" if reported_at is not None
                    else f"did not finish within {timeout} s")
        time.sleep(0.5)
    return "ended"


def check_main(name: str, run: Callable[[Path, Path], list[str]]) -> int:
    """The command line of a page check: `--program PATH --out DIR`; the exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    return report_faults(name, args.out, lambda: run(args.program, args.out))

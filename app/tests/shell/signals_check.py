"""The real window ended by SIGTERM (as at logout or shutdown), SIGHUP and SIGINT (run under
Xvfb by CTest), each on a program of its own that holds a project's lock and runs a tool that
does not end by itself (a tools' environment whose interpreter hangs as it starts). Each must
end as when its window closes: status 128 + the signal, the lock file gone, the program's
cache folder removed, and the tool no longer running.

Usage: signals_check.py --program PATH --out DIR
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "commands"))
from tool_environments import hanging_environment, program_beside  # noqa: E402

# Injected into the page: takes the project's lock, then starts a processing run, whose
# output folder is the program's cache folder.
PAGE_SCRIPT = """
(async () => {
  const call = (name, args) => fetch(`/ipc/cmd/${name}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  await call('acquire_project_lock', { path: LUMIVEX_TEST.bundle });
  call('run_process', { input: LUMIVEX_TEST.input, op: 'ground', params: {}, origin: [0, 0, 0], groups: [],
                        overlayOut: true });
})();
"""
START_BOUND = 120  # seconds: a guard against a hang, never a figure


def running(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def ended_by(program: Path, sig: signal.Signals, tmp: Path, log: Path) -> list[str]:
    cache = tmp / "cache-home" / "Lumivex" / "cache"
    bundle, tool_mark = tmp / "site.pcproj", tmp / "tool"
    lock = Path(f"{bundle}.lock")
    script = tmp / "page.js"
    test = {"bundle": str(bundle), "input": str(tmp / "site.copc.laz")}
    script.write_text("const LUMIVEX_TEST = " + json.dumps(test) + ";\n" + PAGE_SCRIPT)
    env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", XDG_CACHE_HOME=str(tmp / "cache-home"),
               XDG_DATA_HOME=str(tmp / "data-home"), LUMIVEX_TEST_SCRIPT=str(script), LUMIVEX_TEST_HANG=str(tool_mark))
    with log.open("w") as out:
        child = subprocess.Popen([str(program)], env=env, stdout=out, stderr=subprocess.STDOUT)
    own = f"{child.pid}-*"
    deadline = time.monotonic() + START_BOUND
    while not (lock.exists() and tool_mark.exists() and list(cache.glob(own))):
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            child.wait()
            return [f"the program never held the lock, its cache folder and a running tool (see {log.name})"]
        time.sleep(0.05)
    tool = int(tool_mark.read_text())
    child.send_signal(sig)
    try:
        status = child.wait(timeout=START_BOUND)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return ["the program did not end"]
    faults = []
    if status != 128 + sig:
        faults.append(f"exit status {status}, not {128 + sig}")
    if lock.exists():
        faults.append("the lock file was left")
    if list(cache.glob(own)):
        faults.append("the program's cache folder was left")
    if running(tool):
        faults.append("the tool still runs")
        os.kill(tool, signal.SIGKILL)
    return faults


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    failed = False
    with tempfile.TemporaryDirectory() as tmp_text:
        tmp = Path(tmp_text)
        program = program_beside(args.program.resolve(), tmp / "program", hanging_environment(tmp / "hang-env"))
        # The web-process extension, found beside the program.
        (program.parent / "webext").symlink_to(args.program.resolve().parent / "webext")
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            case = tmp / sig.name
            case.mkdir()
            faults = ended_by(program, sig, case, args.out / f"{sig.name}.log")
            print(f"{sig.name}: {'ok' if not faults else 'FAIL ' + '; '.join(faults)}")
            failed |= bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

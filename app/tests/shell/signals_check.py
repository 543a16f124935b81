"""The real window ended by SIGTERM (as at logout or shutdown), SIGHUP and SIGINT (run under
Xvfb by CTest), each on a program of its own that holds a project's lock and runs a tool that
does not end by itself (a tools' environment whose interpreter hangs as it starts), and by
SIGTERM while a save is held in the middle (a preloaded fsync). Each must end as when its
window closes: status 128 + the signal, the lock file gone, the program's cache folder
removed, the tool no longer running, and a save under way finished first.

Usage: signals_check.py --program PATH --held-sync LIBRARY --out DIR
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
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "commands"))
from faults_check import bundle_with, stored  # noqa: E402
from tool_environments import hanging_environment, program_beside  # noqa: E402

# Injected into the page: takes the project's lock, then saves the project or starts a
# processing run, whose output folder is the program's cache folder.
PAGE_SCRIPT = """
(async () => {
  const call = (name, args) => fetch(`/ipc/cmd/${name}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  await call('acquire_project_lock', { path: LUMIVEX_TEST.bundle });
  if (LUMIVEX_TEST.saved) call('save_project_edit', { path: LUMIVEX_TEST.bundle, project: LUMIVEX_TEST.saved });
  else call('run_process', { input: LUMIVEX_TEST.input, op: 'ground', params: {}, origin: [0, 0, 0], groups: [],
                             overlayOut: true });
})();
"""
START_BOUND = 120  # seconds: a guard against a hang, never a figure
# A program that ends while its save is held is seen when it ends within this time; one that
# waits for the save never ends then, whatever the machine's load.
HELD_SECONDS = 3
SAVED = {"signal": "the save under way is finished"}


def running(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


def document(bundle: Path) -> object:
    with zipfile.ZipFile(bundle) as archive:
        return json.loads(archive.read("project.json"))


def ended_by(program: Path, sig: signal.Signals, during: str, tmp: Path, log: Path, held_sync: Path) -> list[str]:
    """The program ended by sig while its tool runs (during "tool") or its save is held ("save")."""
    cache = tmp / "cache-home" / "Lumivex" / "cache"
    bundle, tool_mark = tmp / "site.pcproj", tmp / "tool"
    # The first save of a document without room rebuilds the bundle through its ".tmp".
    lock, temporary = Path(f"{bundle}.lock"), Path(f"{bundle}.tmp")
    held = Path(f"{temporary}.held")
    bundle_with(bundle, stored("project.json", b"{}"))
    script = tmp / "page.js"
    test = {"bundle": str(bundle), "input": str(tmp / "site.copc.laz"), "saved": SAVED if during == "save" else None}
    script.write_text("const LUMIVEX_TEST = " + json.dumps(test) + ";\n" + PAGE_SCRIPT)
    env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", XDG_CACHE_HOME=str(tmp / "cache-home"),
               XDG_DATA_HOME=str(tmp / "data-home"), LUMIVEX_TEST_SCRIPT=str(script), LUMIVEX_TEST_HANG=str(tool_mark))
    if during == "save":
        env.update(LD_PRELOAD=str(held_sync), LUMIVEX_TEST_HOLD_SYNC=str(temporary))
    with log.open("w") as out:
        child = subprocess.Popen([str(program)], env=env, stdout=out, stderr=subprocess.STDOUT)
    own = f"{child.pid}-*"
    ready = {"tool": lambda: lock.exists() and tool_mark.exists() and bool(list(cache.glob(own))),
             "save": lambda: lock.exists() and held.exists()}[during]
    deadline = time.monotonic() + START_BOUND
    while not ready():
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            child.wait()
            return [f"the program never held the lock and a running {during} (see {log.name})"]
        time.sleep(0.05)
    child.send_signal(sig)
    faults = []
    if during == "save":
        try:
            child.wait(timeout=HELD_SECONDS)
            faults.append("the program ended while its save was under way")
        except subprocess.TimeoutExpired:
            pass
        held.unlink()
    try:
        status = child.wait(timeout=START_BOUND)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        return faults + ["the program did not end"]
    if status != 128 + sig:
        faults.append(f"exit status {status}, not {128 + sig}")
    if lock.exists():
        faults.append("the lock file was left")
    if list(cache.glob(own)):
        faults.append("the program's cache folder was left")
    if during == "tool" and running(tool := int(tool_mark.read_text())):
        faults.append("the tool still runs")
        os.kill(tool, signal.SIGKILL)
    if during == "save":
        if (saved := document(bundle)).get("signal") != SAVED["signal"]:
            faults.append(f"the save was not finished: the project holds {saved}")
        if temporary.exists():
            faults.append("the save's temporary was left")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", type=Path, required=True)
    parser.add_argument("--held-sync", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    failed = False
    with tempfile.TemporaryDirectory() as tmp_text:
        tmp = Path(tmp_text).resolve()
        program = program_beside(args.program.resolve(), tmp / "program", hanging_environment(tmp / "hang-env"))
        # The web-process extension, found beside the program.
        (program.parent / "webext").symlink_to(args.program.resolve().parent / "webext")
        rows = [(sig, "tool") for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)] + [(signal.SIGTERM, "save")]
        for sig, during in rows:
            name = f"{sig.name}_during_a_{during}"
            case = tmp / name
            case.mkdir()
            faults = ended_by(program, sig, during, case, args.out / f"{name}.log", args.held_sync.resolve())
            print(f"{name}: {'ok' if not faults else 'FAIL ' + '; '.join(faults)}")
            failed |= bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

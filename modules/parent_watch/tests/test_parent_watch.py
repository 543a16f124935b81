"""The watch of a tool's process group: a launcher started as the program starts tools (the
leader of its own group, killed by the kernel when its parent ends) takes its group along when
the program ends, and leaves it alone when it ends by itself; one started otherwise forks no
watcher. A small "program" process starts a "launcher" that starts the watch and a sleeping
child, then hangs or ends."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

MODULES = str(Path(__file__).resolve().parents[2])
# A generous bound, as a guard against a hang: what ends, ends at once.
HANG_GUARD = 30.0

LAUNCHER = """
import json, os, subprocess, sys, time
import parent_watch
parent_watch.start()
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open(sys.argv[1] + ".part", "w") as out:
    json.dump({"launcher": os.getpid(), "child": child.pid}, out)
os.replace(sys.argv[1] + ".part", sys.argv[1])
while sys.argv[2] == "hang" or not os.path.exists(sys.argv[1] + ".end"):
    time.sleep(0.01)
"""

PROGRAM = """
import ctypes, os, signal, subprocess, sys, time
def as_the_program_starts_tools():
    os.setpgid(0, 0)
    ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
    if sys.argv[5] == "no_input":
        os.close(0)
started = sys.argv[3] == "as_the_program"
subprocess.Popen([sys.executable, "-c", sys.argv[1], sys.argv[2], sys.argv[4]],
                 preexec_fn=as_the_program_starts_tools if started else None).wait()
time.sleep(600)
"""


def alive(pid: int) -> bool:
    """Running: a zombie nobody reaped yet does not count."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def children_of(pid: int) -> list[int]:
    """The children of a single-threaded process."""
    return [int(child) for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]


def eventually(condition, limit: float = HANG_GUARD) -> bool:
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("started, ending, ends_with_the_program, watched, given", [
    pytest.param("as_the_program", "hang", True, True, "input", id="program_killed_while_the_tool_hangs"),
    # The watch's own descriptor of the program is then 0, where its empty input goes.
    pytest.param("as_the_program", "hang", True, True, "no_input", id="started_without_input_runs_until_then"),
    pytest.param("as_the_program", "end", False, True, "input", id="tool_ended_by_itself_keeps_what_it_left"),
    pytest.param("by_hand", "hang", False, False, "input", id="started_by_hand_is_not_watched"),
])
def test_the_group_ends_with_the_program(tmp_path: Path, started: str, ending: str, ends_with_the_program: bool,
                                         watched: bool, given: str) -> None:
    pids_file = tmp_path / "pids.json"
    program = subprocess.Popen([sys.executable, "-c", PROGRAM, LAUNCHER, str(pids_file), started, ending, given],
                               env={**os.environ, "PYTHONPATH": MODULES})
    pids: dict[str, int] = {}
    watchers: list[int] = []
    try:
        assert eventually(pids_file.exists)
        pids = json.loads(pids_file.read_text())
        watchers = [p for p in children_of(pids["launcher"]) if p != pids["child"]]
        assert len(watchers) == (1 if watched else 0)
        assert all(alive(p) for p in [*pids.values(), *watchers])
        if ending == "end":
            Path(f"{pids_file}.end").touch()
            # The watcher ends with its leader, quietly.
            assert eventually(lambda: not any(alive(p) for p in [pids["launcher"], *watchers]))
        program.kill()
        program.wait()
        if ends_with_the_program:
            assert eventually(lambda: not any(alive(p) for p in [*pids.values(), *watchers]))
        else:
            assert alive(pids["child"])
            assert ending == "end" or alive(pids["launcher"])
    finally:
        program.kill()
        program.wait()
        for pid in [*pids.values(), *watchers]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

"""Kills the program's commands at random moments through lumivex-cmd (fixed seed) and
checks what is left on the disk, case by case:

- save: in-place saves of version t killed (until --kills saves were cut short); the
  project then opens at the version shown before or at t, and the same before and after the lock is taken (a lock take finishes
  what the killed save committed); after the lock take no journal and no lock-file
  sibling of a killed process is left but one without a record (see save_as). Half of
  the rounds take no lock, so that two killed saves follow each other.
- import: imports killed after they took the project's lock, before the bundle exists;
  the next import removes that lock.
- rebuild: saves that rebuild the bundle (save_project_with_overlay) killed while they write
  "<bundle>.tmp"; the next lock take removes that temporary, as its writer is known dead,
  and the project opens at the version shown before or at the one saved.
- save_as: saves to a new name killed at any moment; each kill is followed by one of the
  commands that sweep what killed writes left (a lock take on another bundle, an import
  into the folder, a save to another name), after which the killed save left nothing
  beside its missing project (no lock, no ".tmp") but a lock-file sibling without a
  record, which only its age judges (it may be another computer's writer's), and no mark
  but one whose project has such a sibling, so that a later sweep looks at it again. A
  sibling without a record beside the bundle whose lock is taken stays as well.
- save_as_full_cache: saves to a new name killed while "<bundle>.tmp" is written, the cache
  folder's disk full (a mount namespace of its own; skipped where there is none), so that no
  mark fits beside it: the next lock take, its cache full as well, removes the lock and the
  temporary (the mark went to the runtime folder).
- program: lumivex-cmd killed while the import's tool runs, at a random moment or with the
  tool hung (its processes but the launcher's watch stopped): nothing the tool started (the
  launcher, its watched child, their workers) is left running.

Every command runs in a folder holding ".tmp" and ".lock", which no sweep may take for
what a killed write left (a mark cut short once named the path "").
- tool: the export tool of a LAS export killed by a SIGKILL of its process group that the
  program did not send; the reply names the signal (the memory advice only where the kernel's
  out-of-memory killer killed meanwhile) and no "<out>.tmp" is left, or, when the output was
  already in place, is ok with a warning that says it is whole, and no
  "<out>.classes.json.tmp" is left.
- class_counts: the export tool, of run_export and run_batch_export, to a new name and over an
  earlier export, killed by itself at the two moments after its output is in place (an audit
  hook that a path file loads, in a tools' environment of its own beside a copy of the
  program): before the class-count file is renamed into place and before the result line. The
  reply is ok, its warning names the output as written whole and says whether the class-count
  file was written; the output holds every point, a class-count file beside it counts its
  classes (the earlier export's is gone, never left beside the new file) and no temporary is
  left. No job file is left in the cache folder, after an export that ended with its reply or
  with its tool killed.
- signals: lumivex-cmd ended by SIGTERM, SIGHUP and SIGINT while the import's tool hangs (a
  tools' environment whose interpreter hangs as it starts): it ends as after a reply, with
  status 128 + the signal and no reply; the project's lock and the import's mark are gone and
  nothing the tool started runs. A SIGHUP ignored at start (nohup) stays ignored: the SIGTERM
  sent after it ends the run.

Prints the figures of each case. Usage:
  kill_check.py --cmd LUMIVEX_CMD [--kills N] [--seed S] [--case NAME ...] (the names above)
--kills is the number of saves cut short; the slower cases kill less often (at least 2).
"""
from __future__ import annotations

import argparse
import ctypes
import itertools
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from faults_check import copc_head
from tool_environments import environment_over_project, hanging_environment, program_beside

REPO = Path(__file__).resolve().parents[3]
PYTHON = REPO / ".venv" / "bin" / "python3"
MEMORY_ADVICE_START = "メモリが不足している可能性があります"
KILLED = "ツールのプロセスが異常終了しました（シグナル SIGKILL）"
OUTPUT_WHOLE = "エクスポートが中断されましたが、「{}」は最後まで書き出されています。"
COUNTS_MISSING = "クラス別の点数を記録する「{}」は書き出されていません"
COUNTS_WRITTEN = "クラス別の点数を記録した「{}」も書き出されています"
PR_SET_CHILD_SUBREAPER = 36


WORKING_FOLDER_FILES = (".tmp", ".lock")


class Cmd:
    """lumivex-cmd with its cache folder in the case's scratch folder, run in a working
    folder of its own."""

    def __init__(self, program: Path, tmp: Path):
        self.program = program
        run = tmp / "run"
        run.mkdir(mode=0o700)
        self.env = dict(os.environ, XDG_CACHE_HOME=str(tmp / "cache"), XDG_RUNTIME_DIR=str(run))
        self.cwd = tmp / "cwd"
        self.cwd.mkdir()
        for name in WORKING_FOLDER_FILES:
            (self.cwd / name).write_text("someone's")

    def working_folder_faults(self) -> list[str]:
        return [f"{name} of the working folder was removed" for name in WORKING_FOLDER_FILES
                if not (self.cwd / name).exists()]

    def start(self, name: str, args: dict) -> subprocess.Popen:
        return subprocess.Popen([str(self.program), name, json.dumps(args)], env=self.env, cwd=self.cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def run(self, name: str, args: dict) -> tuple[int, object, str]:
        done = subprocess.run([str(self.program), name, json.dumps(args)], env=self.env, cwd=self.cwd,
                              capture_output=True, text=True, timeout=300)
        reply = json.loads(done.stdout) if done.returncode == 0 and done.stdout.strip() else None
        return done.returncode, reply, done.stderr.strip()


def oom_kills() -> int | None:
    """How many processes the kernel's out-of-memory killer has killed since boot."""
    try:
        return next((int(line.split()[1]) for line in Path("/proc/vmstat").read_text().splitlines()
                     if line.startswith("oom_kill ")), None)
    except OSError:
        return None


def children_of(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def end_orphans() -> None:
    """Processes of tools that outlived their lumivex-cmd (killed by a check, or a fault);
    this process is their reaper. Each is ended with its process group, which is its tool's."""
    for pid in children_of(os.getpid()):
        try:
            group = os.getpgid(pid)
            if group != os.getpgrp():
                os.killpg(group, signal.SIGKILL)
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def unjudged(path: Path) -> bool:
    """A lock-file sibling without a record: its writer, here or on another computer, was
    between creating it and writing it, and only its age judges it."""
    return ".lock." in path.name and path.stat().st_size == 0


def leftovers(folder: Path, name: str) -> list[str]:
    """What killed writers of the bundle `name` left beside it and the lock take judges."""
    return sorted(p.name for p in folder.iterdir()
                  if p.name.startswith(name + ".") and p.name != name + ".lock" and not unjudged(p))


def document(t: int) -> dict:
    # A long edit log: the in-place save writes for some milliseconds.
    return {"v": t, "editLog": [{"ops": [{"op": "add", "n": i, "pad": "x" * 20}]} for i in range(1000)]}


def saved_project(cmd: Cmd, tmp: Path, points: int) -> Path:
    """"site.pcproj" saved at version 0, its COPC a header and `points` random bytes."""
    bundle = tmp / "site.pcproj"
    (tmp / "points.bin").write_bytes(copc_head() + os.urandom(points))
    status, _, err = cmd.run("save_project_bundle", {"path": str(bundle), "project": {"v": 0}, "copc": str(tmp / "points.bin")})
    assert status == 0, err
    return bundle


def opened_version(cmd: Cmd, bundle: Path) -> int | str:
    """The version the project opens at, or why it does not open."""
    status, reply, err = cmd.run("open_project", {"path": str(bundle)})
    return reply["project"]["v"] if status == 0 else f"open_project failed: {err}"


def middle_span(cmd: Cmd, name: str, args: dict) -> float:
    """How long the command takes, the middle of three runs."""
    spans = []
    for _ in range(3):
        began = time.perf_counter()
        assert cmd.run(name, args)[0] == 0
        spans.append(time.perf_counter() - began)
    return sorted(spans)[1]


def killed_once_there(cmd: Cmd, name: str, args: dict, there: Path, within: float,
                      rng: random.Random) -> subprocess.Popen:
    """The command started and killed at a moment up to `within` seconds after `there` exists
    (or after it ended)."""
    running = cmd.start(name, args)
    deadline = time.monotonic() + 30
    while not there.exists() and running.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(rng.uniform(0, within))
    running.kill()
    running.communicate()
    return running


def case_save(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    bundle = saved_project(cmd, tmp, 4096)

    def opened() -> int | str:
        return opened_version(cmd, bundle)

    # Kill moments spread over a whole save, process start included.
    span = middle_span(cmd, "save_project_edit", {"path": str(bundle), "project": document(0)})

    faults: list[str] = []
    figures = {"kills": 0, "saved_before_the_kill": 0, "old": 0, "new": 0, "lock_takes": 0, "disagreements": 0,
               "leftovers": 0}
    shown = opened()
    t = 0
    while figures["kills"] < kills:
        t += 1
        saving = cmd.start("save_project_edit", {"path": str(bundle), "project": document(t)})
        time.sleep(rng.uniform(0.1 * span, span))
        saving.kill()
        saving.communicate()
        # A save that got through before the signal came was not killed.
        figures["kills" if saving.returncode == -signal.SIGKILL else "saved_before_the_kill"] += 1
        first = opened()
        if first not in (shown, t):
            faults.append(f"kill {t}: opens at {first}, neither the version shown ({shown}) nor the one saved")
        figures["new" if first == t else "old"] += 1
        if rng.random() < 0.5:
            status, reply, err = cmd.run("acquire_project_lock", {"path": str(bundle)})
            figures["lock_takes"] += 1
            if status != 0 or not reply["acquired"]:
                faults.append(f"kill {t}: the lock is not taken: {reply or err}")
            second = opened()
            if second != first:
                figures["disagreements"] += 1
                faults.append(f"kill {t}: opens at {first}, after the lock take at {second}")
            left = leftovers(tmp, bundle.name)
            if left:
                figures["leftovers"] += len(left)
                faults.append(f"kill {t}: left after the lock take: {left}")
            first = second
        shown = first
    return figures, faults


def case_rebuild(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    bundle = saved_project(cmd, tmp, 24 << 20)
    temp = Path(f"{bundle}.tmp")

    faults: list[str] = []
    figures = {"kills": 0, "saved_before_the_kill": 0, "temporaries_left_by_kills": 0, "temporaries_left_after_the_take": 0}
    shown = opened_version(cmd, bundle)
    t = 0
    while figures["kills"] < kills:
        t += 1
        # Within the copy of the points, which takes longer than 2 ms.
        saving = killed_once_there(cmd, "save_project_with_overlay", {"path": str(bundle), "project": {"v": t}},
                                   temp, 0.002, rng)
        if saving.returncode != -signal.SIGKILL:
            figures["saved_before_the_kill"] += 1
            shown = opened_version(cmd, bundle)
            continue
        figures["kills"] += 1
        figures["temporaries_left_by_kills"] += temp.exists()
        status, reply, err = cmd.run("acquire_project_lock", {"path": str(bundle)})
        if status != 0 or not reply["acquired"]:
            faults.append(f"kill {t}: the lock is not taken: {reply or err}")
        if temp.exists():
            figures["temporaries_left_after_the_take"] += 1
            faults.append(f"kill {t}: {temp.name} is left after the lock take")
        now = opened_version(cmd, bundle)
        if now not in (shown, t):
            faults.append(f"kill {t}: opens at {now}, neither the version shown ({shown}) nor the one saved")
        shown = now
    if figures["temporaries_left_by_kills"] == 0:
        faults.append("no kill landed while the temporary was there")
    return figures, faults


def case_import(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    points = tmp / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "100000", "--seed", "5", str(points)],
                   check=True, capture_output=True)
    faults: list[str] = []
    figures = {"kills": 0, "locks_left_by_kills": 0, "locks_left_after_next_import": 0}
    for k in range(kills):
        project = tmp / f"killed-{k}.pcproj"
        lock = Path(str(project) + ".lock")
        killed_once_there(cmd, "run_import", {"inputs": [str(points)], "projectPath": str(project)}, lock, 0.2, rng)
        end_orphans()
        if project.exists():
            continue  # the import got through before the kill
        figures["kills"] += 1
        figures["locks_left_by_kills"] += lock.exists()
        status, _, err = cmd.run("run_import", {"inputs": [str(points)], "projectPath": str(tmp / f"next-{k}.pcproj")})
        if status != 0:
            faults.append(f"import after kill {k} failed: {err}")
        if lock.exists():
            figures["locks_left_after_next_import"] += 1
            faults.append(f"kill {k}: {lock.name} is still there after the next import")
    if figures["locks_left_by_kills"] == 0:
        faults.append("no kill landed between the lock take and the bundle's writing")
    return figures, faults


def ended_pid() -> int:
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def case_save_as(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    source = tmp / "points.bin"
    source.write_bytes(copc_head() + os.urandom(24 << 20))
    las = tmp / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "10000", "--seed", "3", str(las)],
                   check=True, capture_output=True)
    marks = tmp / "cache" / "Lumivex" / "writes"

    def marked(mark: Path) -> str:
        """The name of the project a whole mark names (after its writer's record, which ends
        with the line "end"); a mark cut short names none."""
        text = mark.read_bytes()
        record_end = text.find(b"\nend\n")
        whole = record_end >= 0 and text.endswith(b"\0")
        return Path(os.fsdecode(text[record_end + 5:-1])).name if whole else f"{mark.name} (cut short)"

    def save_as(name: str) -> dict:
        return {"path": str(tmp / name), "project": {}, "copc": str(source)}

    spans = []
    for n in range(3):
        began = time.perf_counter()
        assert cmd.run("save_project_bundle", save_as(f"whole-{n}.pcproj"))[0] == 0
        spans.append(time.perf_counter() - began)
    span = sorted(spans)[1]

    sweeps = [("lock take on another bundle", "acquire_project_lock", lambda k: {"path": str(tmp / "other.pcproj")}),
              ("import into the folder", "run_import", lambda k: {"inputs": [str(las)], "projectPath": str(tmp / f"imported-{k}.pcproj")}),
              ("save to another name", "save_project_bundle", lambda k: save_as(f"saved-{k}.pcproj"))]
    faults: list[str] = []
    figures = {"kills": 0, "saved_before_the_kill": 0, "locks_left_by_kills": 0, "temporaries_left_by_kills": 0,
               "unjudged_siblings": 0}
    k = 0
    while figures["kills"] < kills:
        k += 1
        project = tmp / f"killed-{k}.pcproj"
        saving = cmd.start("save_project_bundle", save_as(project.name))
        time.sleep(rng.uniform(0, span))
        saving.kill()
        saving.communicate()
        if project.exists():
            figures["saved_before_the_kill"] += 1
            continue
        figures["kills"] += 1
        figures["locks_left_by_kills"] += Path(f"{project}.lock").exists()
        figures["temporaries_left_by_kills"] += Path(f"{project}.tmp").exists()
        sweep, name, args = sweeps[figures["kills"] % len(sweeps)]
        # Another computer's writer of the bundle whose lock is taken, between creating its
        # sibling and writing its record, under a process id that does not run here.
        foreign = tmp / f"other.pcproj.lock.{ended_pid()}-0.tmp"
        foreign.touch()
        status, _, err = cmd.run(name, args(k))
        if status != 0:
            faults.append(f"kill {k}: the {sweep} failed: {err}")
        left = [p for p in tmp.iterdir() if p.name.startswith(project.name + ".")]
        figures["unjudged_siblings"] += sum(unjudged(p) for p in left)
        if any(not unjudged(p) for p in left):
            faults.append(f"kill {k}: after the {sweep}: {sorted(p.name for p in left if not unjudged(p))}")
        if name == "acquire_project_lock" and not foreign.exists():
            faults.append(f"kill {k}: the lock take removed {foreign.name}, which may be another computer's writer's")
        foreign.unlink(missing_ok=True)
        waiting = [marked(m) for m in marks.glob("*")
                   if not any(unjudged(p) for p in tmp.iterdir() if p.name.startswith(marked(m) + "."))]
        if waiting:
            faults.append(f"kill {k}: marks left after the {sweep}: {sorted(waiting)}")
    if figures["locks_left_by_kills"] == 0 or figures["temporaries_left_by_kills"] == 0:
        faults.append("no kill landed while the lock and the temporary were there")
    return figures, faults


def case_tool(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    points = tmp / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "1000000", "--seed", "9", str(points)],
                   check=True, capture_output=True)
    faults: list[str] = []
    figures = {"kills": 0, "temporaries_left": 0, "after_the_output": 0}
    for k in range(kills):
        out = tmp / f"export-{k}.las"
        tmp_out = Path(str(out) + ".tmp")
        counts_tmp = Path(f"{out}.classes.json.tmp")
        kills_before = oom_kills()
        exporting = cmd.start("run_export", {"input": str(points), "output": str(out), "format": "las",
                                             "origin": [0, 0, 0], "groups": []})
        deadline = time.monotonic() + 60
        while not tmp_out.exists() and exporting.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(rng.uniform(0, 0.15))
        for tool in children_of(exporting.pid):
            try:
                os.killpg(tool, signal.SIGKILL)
            except OSError:
                pass
        reply, err = exporting.communicate(timeout=60)
        if counts_tmp.exists():
            faults.append(f"kill {k}: {counts_tmp.name} is left")
        if out.exists():  # the export stands: ok, and a warning when killed after the output was in place
            if exporting.returncode != 0:
                faults.append(f"kill {k}: the output is in place, but the reply says: {err[:200]}")
            elif str(json.loads(reply).get("warning", "")).startswith(OUTPUT_WHOLE.format(out)):
                figures["after_the_output"] += 1
            continue
        figures["kills"] += 1
        memory_killer_killed = kills_before is not None and (oom_kills() or 0) > kills_before
        if err.strip() != KILLED and not (memory_killer_killed and err.startswith(MEMORY_ADVICE_START)):
            faults.append(f"kill {k}: the reply does not name the signal: {err[:200]}")
        if tmp_out.exists():
            figures["temporaries_left"] += 1
            faults.append(f"kill {k}: {tmp_out.name} ({tmp_out.stat().st_size} bytes) is left")
    if figures["kills"] == 0:
        faults.append("every export got through before its kill")
    return figures, faults


def case_save_as_full_cache(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    from faults_check import tmpfs

    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        return {"skipped": "no mount namespace (unshare -rm) here"}, []
    source = tmp / "points.bin"
    source.write_bytes(copc_head() + os.urandom(48 << 20))
    full_cache = tmpfs(tmp / "cache", "1m", fill=True)

    def in_full_cache(name: str, args: dict) -> subprocess.Popen:
        return subprocess.Popen(["unshare", "-rm", "sh", "-ec", full_cache + '\nexec "$@"', "sh", str(cmd.program), name,
                                 json.dumps(args)], env=cmd.env, cwd=cmd.cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    faults: list[str] = []
    figures = {"kills": 0, "saved_before_the_kill": 0}
    k = 0
    while figures["kills"] < kills and k < 20 * kills:
        k += 1
        project = tmp / f"killed-{k}.pcproj"
        temporary = Path(f"{project}.tmp")
        saving = in_full_cache("save_project_bundle", {"path": str(project), "project": {}, "copc": str(source)})
        deadline = time.monotonic() + 60
        while not temporary.exists() and saving.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        time.sleep(rng.uniform(0, 0.005))
        saving.kill()
        saving.communicate()
        if project.exists() or not temporary.exists():
            figures["saved_before_the_kill"] += 1
            continue
        figures["kills"] += 1
        _, err = in_full_cache("acquire_project_lock", {"path": str(tmp / "other.pcproj")}).communicate(timeout=300)
        left = sorted(p.name for p in tmp.iterdir() if p.name.startswith(project.name + "."))
        if left:
            faults.append(f"kill {k}: after the next lock take: {left} {err.strip()[:200]}")
    marks = tmp / "run" / "Lumivex" / "writes"
    if marks.exists() and any(marks.iterdir()):
        faults.append(f"marks left in the runtime folder: {sorted(p.name for p in marks.iterdir())}")
    if figures["kills"] < kills:
        faults.append("too few kills landed while the temporary was written")
    return figures, faults


def processes() -> dict[int, tuple[int, str, bytes]]:
    """Each running process (zombies left out): its parent, state and command line."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            found[int(entry.name)] = (int(fields[1]), fields[0], command)
    return found


def descendants(pid: int) -> list[int]:
    """The running processes below pid."""
    table, below = processes(), {pid}
    while fresh := [p for p, (parent, _, _) in table.items() if parent in below and p not in below]:
        below.update(fresh)
    return sorted(below - {pid})


def hang(program: int) -> int:
    """Stops every process below the program but the launcher's watch (a fork of the launcher,
    with its command line), as a tool that hangs for ever; how many were stopped."""
    table = processes()
    stopped = 0
    for pid in descendants(program):
        parent, _, command = table.get(pid, (0, "", b""))
        if parent in table and table[parent][2] == command:
            continue
        os.kill(pid, signal.SIGSTOP)
        stopped += 1
    return stopped


def reap_children() -> None:
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def case_program(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    points = tmp / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "300000", "--seed", "6", str(points)],
                   check=True, capture_output=True)
    span = middle_span(cmd, "run_import", {"inputs": [str(points)], "projectPath": str(tmp / "whole.pcproj")})
    faults: list[str] = []
    figures = {"kills": 0, "hung": 0, "after_the_tool": 0}
    for k in range(kills):
        hung = k % 2 == 0
        importing = cmd.start("run_import", {"inputs": [str(points)], "projectPath": str(tmp / f"killed-{k}.pcproj")})
        # The tool at work: its launcher and the conversion's child under it.
        deadline = time.monotonic() + 120
        while len(descendants(importing.pid)) < 3 and importing.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        if hung:
            figures["hung"] += hang(importing.pid) > 0
        else:
            time.sleep(rng.uniform(0, span / 2))  # the conversion takes about half the import
        tool_ran = bool(descendants(importing.pid))
        importing.kill()
        importing.communicate()
        if not tool_ran:
            figures["after_the_tool"] += 1
            continue
        figures["kills"] += 1
        # This process is the subreaper of the killed runs: whatever outlives one comes to it.
        # A generous bound, as a guard against a hang: what ends with the program ends at once.
        deadline = time.monotonic() + 60
        while descendants(os.getpid()) and time.monotonic() < deadline:
            reap_children()
            time.sleep(0.01)
        if left := descendants(os.getpid()):
            faults.append(f"kill {k}{' (hung)' if hung else ''}: {len(left)} processes of the tool still run")
            end_orphans()
    if figures["hung"] == 0:
        faults.append("no tool hung before its program was killed")
    return figures, faults


# Loaded by the tool's interpreter before anything else: the process kills itself at the
# moment LUMIVEX_TEST_KILL_AT names, once its class-count file is being renamed into place.
KILL_HOOK = """
import os, signal, sys

_moment = os.environ.get("LUMIVEX_TEST_KILL_AT")
_renamed = []


def _hook(event, args):
    if event == "os.rename" and str(args[0]).endswith(".classes.json.tmp"):
        if _moment == "class_counts_rename":
            os.kill(os.getpid(), signal.SIGKILL)
        _renamed.append(args[1])
    elif event == "open" and _renamed and _moment == "result_line":
        # The folder opened to be synced after the rename: the file is in place.
        os.kill(os.getpid(), signal.SIGKILL)


if _moment:
    sys.addaudithook(_hook)
"""


def case_class_counts(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    import laspy
    import numpy as np

    points = tmp / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "20000", "--seed", "4", str(points)],
                   check=True, capture_output=True)
    status, reply, err = cmd.run("run_import", {"inputs": [str(points)], "projectPath": str(tmp / "site.pcproj")})
    assert status == 0, err
    hook = {"kill_hook.py": KILL_HOOK, "kill_hook.pth": "import kill_hook\n"}
    hooked = program_beside(cmd.program, tmp / "hooked", environment_over_project(tmp / "hook-env", hook))
    calls = {"run_export": lambda out: {"input": reply["copc"], "output": str(out), "format": "las",
                                        "origin": [0, 0, 0], "groups": []},
             "run_batch_export": lambda out: {"project": str(tmp / "site.pcproj"), "output": str(out), "format": "las"}}
    written = {"class_counts_rename": False, "result_line": True}
    faults: list[str] = []
    figures = {"kills": 0}
    status, _, err = cmd.run("run_export", calls["run_export"](tmp / "whole.las"))
    if status != 0:
        faults.append(f"an export that is not killed failed: {err[:300]}")
    for command, args in calls.items():
        for (moment, counts_written), earlier in itertools.product(written.items(), (False, True)):
            case = f"{command} killed before the {moment.replace('_', ' ')}{' over an earlier export' * earlier}"
            out = tmp / f"{command}-{moment}-{earlier}.las"
            counts = Path(f"{out}.classes.json")
            if earlier:  # every point class 6: other counts than the new file's
                status, _, err = cmd.run("run_export", {**calls["run_export"](out), "groups": [{"targetClass": 6, "ops": [{"op": "all"}]}]})
                assert status == 0, err
            env = dict(cmd.env, LUMIVEX_TEST_KILL_AT=moment)
            done = subprocess.run([str(hooked), command, json.dumps(args(out))], env=env, capture_output=True,
                                  text=True, timeout=300)
            figures["kills"] += 1
            said = OUTPUT_WHOLE.format(out) + (COUNTS_WRITTEN if counts_written else COUNTS_MISSING).format(counts.name)
            if done.returncode != 0 or json.loads(done.stdout).get("warning") != said:
                faults.append(f"{case}: the reply is {(done.stdout or done.stderr).strip()[:300]}")
            if not out.exists() or laspy.read(out).header.point_count != 20000:
                faults.append(f"{case}: the output does not hold every point")
            if counts.exists() != counts_written:
                faults.append(f"{case}: {counts.name} {'is missing' if counts_written else 'is there'}")
            elif counts_written:
                codes, numbers = np.unique(np.asarray(laspy.read(out).classification), return_counts=True)
                if json.loads(counts.read_text())["classes"] != {str(int(c)): int(n) for c, n in zip(codes, numbers)}:
                    faults.append(f"{case}: {counts.name} counts another file's classes")
            left = sorted(p.name for p in tmp.iterdir() if p.name.lstrip(".").startswith(out.name) and p.name.endswith(".tmp"))
            if left:
                faults.append(f"{case}: left {left}")
    if jobs := sorted(p.name for p in (tmp / "cache").rglob("zanith_*")):
        faults.append(f"job files left in the cache folder: {jobs}")
    return figures, faults


def case_signals(cmd: Cmd, tmp: Path, kills: int, rng: random.Random) -> tuple[dict, list[str]]:
    points = tmp / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "1000", "--seed", "5", str(points)],
                   check=True, capture_output=True)
    hanging = program_beside(cmd.program, tmp / "hanging", hanging_environment(tmp / "hang-env"))
    marks = tmp / "cache" / "Lumivex" / "writes"
    faults: list[str] = []
    figures = {"signals": 0}
    # The row's name, the signals sent in turn, the one that must end the run and one ignored
    # at start (nohup), which stays ignored.
    rows = [(sig.name, [sig], sig, None) for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)]
    rows.append(("SIGHUP_ignored", [signal.SIGHUP, signal.SIGTERM], signal.SIGTERM, signal.SIGHUP))
    for name, sent, sig, ignored in rows:
        project, tool_mark = tmp / f"{name}.pcproj", tmp / f"{name}.tool"
        lock = Path(f"{project}.lock")
        run = subprocess.Popen([str(hanging), "run_import", json.dumps({"inputs": [str(points)], "projectPath": str(project)})],
                               env=dict(cmd.env, LUMIVEX_TEST_HANG=str(tool_mark)), cwd=cmd.cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=(lambda: signal.signal(ignored, signal.SIG_IGN)) if ignored else None)
        # A guard against a hang: the tool starts at once, and hangs.
        deadline = time.monotonic() + 120
        while not tool_mark.exists() and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        if not tool_mark.exists():
            run.kill()
            faults.append(f"{name}: the import's tool never started: {run.communicate()[1].strip()[:300]}")
            continue
        if not lock.exists():
            faults.append(f"{name}: the import took no lock before its tool")
        for each in sent:
            run.send_signal(each)
        out, err = run.communicate(timeout=120)
        figures["signals"] += 1
        if run.returncode != 128 + sig:
            faults.append(f"{name}: exit status {run.returncode}, not {128 + sig}: {err.strip()[:300]}")
        if out:
            faults.append(f"{name}: a reply was written: {out[:200]}")
        left = [p.name for p in (lock, Path(f"{project}.tmp"), project) if p.exists()]
        left += [f"mark {p.name}" for p in marks.glob("*")] if marks.is_dir() else []
        if left:
            faults.append(f"{name}: left {left}")
        # Whatever the tool started and outlived the program came to this process, its subreaper.
        reap_children()
        if running := descendants(os.getpid()):
            faults.append(f"{name}: {len(running)} processes of the tool still run")
            end_orphans()
    return figures, faults


CASES = {"save": (case_save, 1.0), "rebuild": (case_rebuild, 0.1), "import": (case_import, 0.05), "save_as": (case_save_as, 0.15),
         "save_as_full_cache": (case_save_as_full_cache, 0.05), "program": (case_program, 0.05),
         "tool": (case_tool, 0.05), "class_counts": (case_class_counts, 0), "signals": (case_signals, 0)}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    parser.add_argument("--kills", type=int, default=60)
    parser.add_argument("--seed", type=int, default=23)
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    args = parser.parse_args()
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    failed = 0
    for name in args.case or CASES:
        run, share = CASES[name]
        with tempfile.TemporaryDirectory() as tmp_text:
            cmd = Cmd(args.cmd.resolve(), Path(tmp_text))
            figures, faults = run(cmd, Path(tmp_text), max(2, round(args.kills * share)), random.Random(args.seed))
            faults += cmd.working_folder_faults()
            end_orphans()
        print(f"{name}: " + ", ".join(f"{k} {v}" for k, v in figures.items()))
        for fault in faults[:20]:
            print(f"FAIL {name}: {fault}")
        failed += bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

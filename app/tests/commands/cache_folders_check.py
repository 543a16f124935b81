"""Whose cache folder a clean-up may remove, through the real programs: lumivex-cmd's
clean-up as it starts, and the window's start-up clean-up (its set-up hook, run without a
window by cache_probe). Each case makes a cache folder, runs one clean-up, sometimes in a
PID namespace of its own, and says what must be left of the folder.

Cases needing PID or mount namespaces (unshare) are skipped, saying why, where they cannot be
had. Usage: cache_folders_check.py --cmd LUMIVEX_CMD --probe CACHE_PROBE --locks OWNER_LOCKS
(the preloaded module that stands for what a record's lock meets, app/tests/support/owner_locks.cpp)
"""
from __future__ import annotations

import argparse
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from faults_check import POINTS, bundle_with, stored

# A process id the kernel never gives (above its largest, 2^22).
NEVER_RUNS = 4000000001
DAY = 24 * 3600
IN_PID_NAMESPACE = ["unshare", "-p", "-f", "--mount-proc"]
# A PID namespace of its own whose /proc is still the one it was started from.
WITH_OUTER_PROC = ["unshare", "-p", "-f"]
# A run where /proc is empty, as in a chroot or sandbox without it.
WITHOUT_PROC = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" "$@"']


def overlay(code: int) -> bytes:
    """An overlay of POINTS points, all of class `code`."""
    header = json.dumps({"points": POINTS, "classes": {str(code): POINTS}}).encode()
    return b"PCOV" + (1).to_bytes(4, "little") + len(header).to_bytes(4, "little") + header + bytes([code]) * POINTS


class Lab:
    def __init__(self, cmd: Path, probe: Path, locks: Path, root: Path):
        self.cmd, self.probe, self.locks, self.root = cmd, probe, locks, root
        self.cache = root / "cache-home" / "Lumivex" / "cache"
        self.env = dict(os.environ, XDG_CACHE_HOME=str(root / "cache-home"))
        self.bundles = []
        for code in (2, 6):
            bundle = root / f"site-{code}.pcproj"
            bundle_with(bundle, stored("overlay.ovl", overlay(code)))
            self.bundles.append(bundle)

    def run(self, argv: list[str], namespace: bool | list[str] = False, lock: str | None = None) -> str:
        """Runs argv, in a PID namespace of its own when asked (or under the given prefix), with
        the records' locks as LUMIVEX_TEST_OWNER_LOCK `lock` says; its standard output."""
        prefix = IN_PID_NAMESPACE if namespace is True else namespace or []
        done = subprocess.run(prefix + argv, env=self.env_with(lock), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"{argv[:2]} ended with {done.returncode}: {done.stderr.strip()}")
        return done.stdout.strip()

    def env_with(self, lock: str | None) -> dict[str, str]:
        return self.env if lock is None else dict(self.env, LD_PRELOAD=str(self.locks), LUMIVEX_TEST_OWNER_LOCK=lock)

    def extract(self, bundle: Path, member: str = "overlay", namespace: bool | list[str] = False,
                lock: str | None = None) -> Path:
        """A run that leaves a file its reply names (the overlay, or the COPC); the reply's file."""
        return Path(json.loads(self.run([str(self.cmd), f"extract_project_{member}", json.dumps({"path": str(bundle)})],
                                        namespace, lock)))

    def sweep(self, by: str, namespace: bool = False) -> None:
        """The clean-up of lumivex-cmd ("cmd", its last one's stamp taken away, so that it is
        due) or of the window as it starts ("window")."""
        (self.cache / ".swept").unlink(missing_ok=True)
        self.run([str(self.cmd), "cancel_job"] if by == "cmd" else [str(self.probe), "start"], namespace)


def record(machine: str, host: str, boot: str, pid_ns: str, pid: int, start: str) -> str:
    """A cache directory's record, of an owner that held its lock."""
    return (f"lumivex process 1\nmachine {machine}\nhost {host}\nboot {boot}\n"
            f"pid-namespace {pid_ns}\npid {pid}\nstart {start}\nlock 1\nend\n")


def age(folder: Path, days: float) -> None:
    """Everything in folder last changed `days` ago."""
    then = time.time() - days * DAY
    for path in [*folder.rglob("*"), folder]:
        os.utime(path, (then, then), follow_symlinks=False)


# What a case leaves for its check: the files that must stay and those that must go.
@dataclass
class Made:
    kept: list[Path]
    gone: list[Path]
    cleanup: Callable[[], None] = lambda: None


def live_in_another_namespace(lab: Lab, by: str) -> Made:
    """A running process's folder, a day old, seen by a clean-up in a PID namespace of its own."""
    holder = subprocess.Popen([str(lab.probe), "hold"], env=lab.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    folder = Path(holder.stdout.readline().strip())
    age(folder, 2)
    lab.sweep(by, namespace=True)

    def end() -> None:
        holder.stdin.close()
        holder.wait()
    return Made(kept=[folder / "overlay.ovl"], gone=[], cleanup=end)


def recorded_by_another_machine(lab: Lab, by: str) -> Made:
    """A folder another machine sharing this cache made, its lock not seen from here."""
    folder = lab.cache / f"{NEVER_RUNS}-00000000000000a1"
    folder.mkdir(parents=True)
    (folder / ".owner").write_text(record("feedfeedfeedfeedfeedfeedfeedfeed", "elsewhere", "their-boot",
                                          "pid:[4026531836]", NEVER_RUNS, "1234"))
    (folder / "overlay.ovl").write_bytes(overlay(2))
    age(folder, 30)
    lab.sweep(by)
    return Made(kept=[folder / "overlay.ovl"], gone=[])


def ended_run_on_this_machine(lab: Lab, by: str) -> Made:
    """A run of this machine that ended, its folder unchanged for a day."""
    output = lab.extract(lab.bundles[0])
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def ended_in_another_namespace(lab: Lab, by: str) -> Made:
    """A run that was process 1 of a PID namespace of its own, ended a day ago: the lock it held
    was given back, which on this machine proves it ended whatever namespace the clean-up is in."""
    output = lab.extract(lab.bundles[0], namespace=True)
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def runs_in_fresh_namespaces(lab: Lab, by: str) -> Made:
    """Two runs, each process 1 of a PID namespace of its own: the second works in a folder of
    its own and leaves the first reply's file as it was."""
    first = lab.extract(lab.bundles[0], namespace=True)
    before = first.read_bytes()
    second = lab.extract(lab.bundles[1], namespace=True)
    faults = [] if first.read_bytes() == before else [f"{first} was changed by the second run"]
    if second.parent == first.parent or second.read_bytes() != overlay(6):
        faults.append(f"the second run wrote {second}")
    if faults:
        raise AssertionError("; ".join(faults))
    return Made(kept=[first, second], gone=[])


def owner_holds_lock(lab: Lab, by: str) -> Made:
    """A folder whose record names a process of this machine that ended, a month old, whose
    owner holds its lock all the same: a lock held means its owner runs."""
    folder = lab.cache / f"{NEVER_RUNS}-00000000000000b2"
    folder.mkdir(parents=True)
    own = this_record()
    (folder / ".owner").write_text(record(own["machine"], own["host"], own["boot"], own["pid_ns"], NEVER_RUNS, "1"))
    (folder / "overlay.ovl").write_bytes(overlay(2))
    lock = (folder / ".owner").open("r+")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    age(folder, 30)
    lab.sweep(by)
    return Made(kept=[folder / "overlay.ovl"], gone=[], cleanup=lock.close)


def killed_rebuild_beside_outputs(lab: Lab, by: str) -> Made:
    """An ended run's folder within its day: the overlay its reply named, and the rebuild folder
    a save killed in the middle left. The rebuild goes at once, the overlay stays its day,
    wherever the clean-up runs."""
    output = lab.extract(lab.bundles[0])
    rebuild = output.parent / "reembed-0"
    rebuild.mkdir()
    (rebuild / "data.copc.laz").write_bytes(b"a copy of a member")
    lab.sweep(by)
    return Made(kept=[output], gone=[rebuild])


def script_outputs_then_window_start(lab: Lab, by: str) -> Made:
    """A script's named overlay and its extraction: an ended command-line run's outputs stay
    their day, also at a window's start."""
    outputs = [lab.extract(lab.bundles[0], "overlay"), lab.extract(lab.bundles[0], "copc")]
    lab.sweep(by)
    return Made(kept=outputs, gone=[])


def run_in_ended_runs_folder(lab: Lab, by: str) -> Made:
    """A run that reads an overlay in an ended run's folder, stopped while it works there; the
    folder turns two days old meanwhile and a clean-up runs: the run goes on and finishes."""
    overlay_file = lab.extract(lab.bundles[0])
    reader = subprocess.Popen([str(lab.cmd), "read_range", json.dumps({"path": str(overlay_file), "begin": 0,
                                                                       "end": overlay_file.stat().st_size})],
                              env=lab.env_with("stop"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        stopped = wait_stopped(reader)
        age(overlay_file.parent, 2)
        lab.sweep(by)
        kept_meanwhile = overlay_file.exists()
    finally:
        reader.send_signal(signal.SIGCONT)
        out, err = reader.communicate(timeout=120)
    if not stopped:
        raise AssertionError("the run never held the folder it reads in")
    if reader.returncode != 0 or out != overlay(2):
        raise AssertionError(f"the run ended with {reader.returncode}: {err.decode(errors='replace').strip()}")
    if not kept_meanwhile:
        raise AssertionError(f"{overlay_file} was removed while a run read it")
    return Made(kept=[], gone=[])


def wait_stopped(process: subprocess.Popen, seconds: float = 60) -> bool:
    """Whether the process stopped itself (the preload stops it once it holds a folder) before it
    ended."""
    until = time.monotonic() + seconds
    while time.monotonic() < until and process.poll() is None:
        try:
            state = Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return False
        if state in ("T", "t"):
            return True
        time.sleep(0.005)
    return False


def run_without_proc(lab: Lab, by: str) -> Made:
    """A run where /proc is empty records no boot, PID namespace or start time; its lock, given
    back, proves it ended: two days later its folder goes."""
    output = lab.extract(lab.bundles[0], namespace=WITHOUT_PROC)
    fields = record_fields(output.parent)
    if fields["boot"] or fields["start"] or fields["lock"] != "1":
        raise AssertionError(f"the run without /proc recorded {fields}")
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def through_outer_proc(lab: Lab, by: str) -> Made:
    """A run in a PID namespace of its own that still sees the /proc it was started from, whose
    ids are not its namespace's: its record names no PID namespace or start time read there,
    and its lock, given back, proves it ended."""
    output = lab.extract(lab.bundles[0], namespace=WITH_OUTER_PROC)
    fields = record_fields(output.parent)
    if fields["pid"] != "1" or fields["pid-namespace"] or fields["start"]:
        raise AssertionError(f"a run through another namespace's /proc recorded {fields}")
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def claim_looked_at(lab: Lab, by: str) -> Made:
    """A claim whose lock a clean-up's look held at that moment waits for it and records that it
    holds it: the run, in a PID namespace of its own, is then proven ended from outside it."""
    output = lab.extract(lab.bundles[0], namespace=True, lock="looked")
    if record_fields(output.parent)["lock"] != "1":
        raise AssertionError("the claim recorded that it does not hold its lock")
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def claim_without_locks(lab: Lab, by: str) -> Made:
    """A running process in a PID namespace of its own, on a file system that keeps no locks: its
    record says it holds none, so a clean-up outside, which finds the lock free, keeps it."""
    holder = subprocess.Popen(IN_PID_NAMESPACE + [str(lab.probe), "hold"], env=lab.env_with("none"),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    folder = Path(holder.stdout.readline().strip())

    def end() -> None:
        holder.stdin.close()
        holder.wait()
    try:
        if record_fields(folder)["lock"] != "0":
            raise AssertionError("the claim recorded a lock the file system refused")
        age(folder, 2)
        lab.sweep(by)
    except BaseException:
        end()
        raise
    return Made(kept=[folder / "overlay.ovl"], gone=[], cleanup=end)


def twins_and_earlier_boots(lab: Lab, by: str) -> Made:
    """Two records of this machine's id and name from another boot, their locks free, two days
    unchanged: one written after this boot began (a twin cloned from this machine, sharing the
    home without shared locks, runs it) stays; one from before it, an earlier boot's, goes."""
    own = this_record()
    began = boot_began()
    folders = []
    for suffix, written in (("c3", time.time()), ("c4", min(began - 3600, time.time() - 2 * DAY))):
        folder = lab.cache / f"{NEVER_RUNS}-00000000000000{suffix}"
        folder.mkdir(parents=True)
        (folder / ".owner").write_text(record(own["machine"], own["host"], "a-twins-boot", own["pid_ns"], NEVER_RUNS,
                                              "1"))
        (folder / "overlay.ovl").write_bytes(overlay(2))
        age(folder, 2)
        os.utime(folder / ".owner", (written, written))
        folders.append(folder)
    lab.sweep(by)
    return Made(kept=[folders[0] / "overlay.ovl"], gone=[folders[1]])


def record_fields(folder: Path) -> dict[str, str]:
    """The fields of a folder's record."""
    lines = (folder / ".owner").read_text().split("\n")[1:]
    return dict((line.split(" ", 1) + [""])[:2] for line in lines if line and line != "end")


def boot_began() -> float:
    """When this boot of the machine began, seconds since 1970."""
    return float(next(line.split()[1] for line in Path("/proc/stat").read_text().splitlines()
                      if line.startswith("btime ")))


def this_record() -> dict[str, str]:
    """What this machine writes into its records."""
    machine = next((Path(p).read_text().split("\n")[0].strip() for p in ("/etc/machine-id", "/var/lib/dbus/machine-id")
                    if Path(p).is_file()), "")
    return {"machine": machine, "host": os.uname().nodename,
            "boot": Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
            "pid_ns": os.readlink("/proc/self/ns/pid")}


BOTH = ("cmd", "window")
# (case, the namespaces it needs: "pid", "mount" or none, the clean-ups it is run through)
CASES = [
    (live_in_another_namespace, "pid", BOTH),
    (recorded_by_another_machine, None, BOTH),
    (ended_run_on_this_machine, None, BOTH),
    (ended_in_another_namespace, "pid", BOTH),
    (runs_in_fresh_namespaces, "pid", ("cmd",)),
    (owner_holds_lock, None, BOTH),
    (killed_rebuild_beside_outputs, None, BOTH),
    (script_outputs_then_window_start, None, ("window",)),
    (run_in_ended_runs_folder, None, BOTH),
    (run_without_proc, "mount", BOTH),
    (through_outer_proc, "pid", BOTH),
    (claim_looked_at, "pid", BOTH),
    (claim_without_locks, "pid", BOTH),
    (twins_and_earlier_boots, None, BOTH),
]
# How each kind of namespace is tried.
NAMESPACE_TRIES = {"pid": IN_PID_NAMESPACE + ["true"], "mount": WITHOUT_PROC + ["true"]}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    parser.add_argument("--probe", type=Path, required=True)
    parser.add_argument("--locks", type=Path, required=True)
    args = parser.parse_args()
    refused = {kind: subprocess.run(argv, capture_output=True).returncode != 0
               for kind, argv in NAMESPACE_TRIES.items()}
    faults: list[str] = []
    for case, needs, sweeps in CASES:
        for by in sweeps:
            name = f"{case.__name__} ({by})"
            if needs and refused[needs]:
                print(f"skipped {name}: {needs} namespaces are refused here ({' '.join(NAMESPACE_TRIES[needs][:2])})")
                continue
            with tempfile.TemporaryDirectory() as tmp:
                try:
                    made = case(Lab(args.cmd, args.probe, args.locks, Path(tmp)), by)
                except AssertionError as failed:
                    faults.append(f"{name}: {failed}")
                    continue
                try:
                    faults += [f"{name}: {p} was removed" for p in made.kept if not p.exists()]
                    faults += [f"{name}: {p} is still there" for p in made.gone if p.exists()]
                finally:
                    made.cleanup()
    for fault in faults:
        print("FAIL", fault)
    if not faults:
        print("cache folders: all cases passed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

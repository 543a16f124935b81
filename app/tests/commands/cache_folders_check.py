"""Whose cache folder a clean-up may remove, through the real programs: lumivex-cmd's
clean-up as it starts, and the window's start-up clean-up (its set-up hook, run without a
window by cache_probe). Each case makes a cache folder, runs one clean-up, sometimes in a
PID namespace of its own, and says what must be left of the folder.

Cases needing PID namespaces (unshare -p -f --mount-proc) are skipped, saying why, where
they cannot be had. Usage: cache_folders_check.py --cmd LUMIVEX_CMD --probe CACHE_PROBE
"""
from __future__ import annotations

import argparse
import fcntl
import json
import os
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


def overlay(code: int) -> bytes:
    """An overlay of POINTS points, all of class `code`."""
    header = json.dumps({"points": POINTS, "classes": {str(code): POINTS}}).encode()
    return b"PCOV" + (1).to_bytes(4, "little") + len(header).to_bytes(4, "little") + header + bytes([code]) * POINTS


class Lab:
    def __init__(self, cmd: Path, probe: Path, root: Path):
        self.cmd, self.probe, self.root = cmd, probe, root
        self.cache = root / "cache-home" / "Lumivex" / "cache"
        self.env = dict(os.environ, XDG_CACHE_HOME=str(root / "cache-home"))
        self.bundles = []
        for code in (2, 6):
            bundle = root / f"site-{code}.pcproj"
            bundle_with(bundle, stored("overlay.ovl", overlay(code)))
            self.bundles.append(bundle)

    def run(self, argv: list[str], namespace: bool = False) -> str:
        done = subprocess.run((IN_PID_NAMESPACE if namespace else []) + argv, env=self.env, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"{argv[:2]} ended with {done.returncode}: {done.stderr.strip()}")
        return done.stdout.strip()

    def extract_overlay(self, bundle: Path, namespace: bool = False) -> Path:
        """A run that leaves an overlay its reply names; the reply's file."""
        return Path(json.loads(self.run([str(self.cmd), "extract_project_overlay", json.dumps({"path": str(bundle)})],
                                        namespace)))

    def sweep(self, by: str, namespace: bool = False) -> None:
        """The clean-up of lumivex-cmd ("cmd") or of the window as it starts ("window")."""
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
    output = lab.extract_overlay(lab.bundles[0])
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def ended_in_another_namespace(lab: Lab, by: str) -> Made:
    """A run that was process 1 of a PID namespace of its own, ended a day ago: the lock it held
    was given back, which on this machine proves it ended whatever namespace the clean-up is in."""
    output = lab.extract_overlay(lab.bundles[0], namespace=True)
    age(output.parent, 2)
    lab.sweep(by)
    return Made(kept=[], gone=[output.parent])


def runs_in_fresh_namespaces(lab: Lab, by: str) -> Made:
    """Two runs, each process 1 of a PID namespace of its own: the second works in a folder of
    its own and leaves the first reply's file as it was."""
    first = lab.extract_overlay(lab.bundles[0], namespace=True)
    before = first.read_bytes()
    second = lab.extract_overlay(lab.bundles[1], namespace=True)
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
    a save killed in the middle left. The rebuild goes at once; the window's start removes
    the whole folder of an ended process, as it always did."""
    output = lab.extract_overlay(lab.bundles[0])
    rebuild = output.parent / "reembed-0"
    rebuild.mkdir()
    (rebuild / "data.copc.laz").write_bytes(b"a copy of a member")
    lab.sweep(by)
    return Made(kept=[output], gone=[rebuild]) if by == "cmd" else Made(kept=[], gone=[output.parent])


def this_record() -> dict[str, str]:
    """What this machine writes into its records."""
    machine = next((Path(p).read_text().split("\n")[0].strip() for p in ("/etc/machine-id", "/var/lib/dbus/machine-id")
                    if Path(p).is_file()), "")
    return {"machine": machine, "host": os.uname().nodename,
            "boot": Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
            "pid_ns": os.readlink("/proc/self/ns/pid")}


# (case, whether it needs PID namespaces, the clean-ups it is run through)
CASES = [
    (live_in_another_namespace, True, ("cmd", "window")),
    (recorded_by_another_machine, False, ("cmd", "window")),
    (ended_run_on_this_machine, False, ("cmd", "window")),
    (ended_in_another_namespace, True, ("cmd", "window")),
    (runs_in_fresh_namespaces, True, ("cmd",)),
    (owner_holds_lock, False, ("cmd", "window")),
    (killed_rebuild_beside_outputs, False, ("cmd", "window")),
]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    parser.add_argument("--probe", type=Path, required=True)
    args = parser.parse_args()
    namespaces = subprocess.run(IN_PID_NAMESPACE + ["true"], capture_output=True).returncode == 0
    faults: list[str] = []
    for case, needs_namespaces, sweeps in CASES:
        for by in sweeps:
            name = f"{case.__name__} ({by})"
            if needs_namespaces and not namespaces:
                print(f"skipped {name}: PID namespaces are refused here (unshare -p)")
                continue
            with tempfile.TemporaryDirectory() as tmp:
                try:
                    made = case(Lab(args.cmd, args.probe, Path(tmp)), by)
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

"""What a command's start costs against what the cache holds: `lumivex-cmd available_memory_mb`
with 3,000 folders of ended command-line runs in the cache (within their day, so each one stays
and is judged again by every clean-up that looks) against an empty cache, in the same run,
taking turns. A start judges the folders only once a minute (the stamp `.swept`); the second
line is such a start, its stamp taken away before each. Both again while a busy job runs on
every core.

Usage: .venv/bin/python3 bench/cache_sweep_bench.py [--cmd build/app/src/cli/lumivex-cmd]
       [--folders 3000] [--repeat 15]
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from measure import ROOT, best_seconds, out_folder  # noqa: E402

# A process id the kernel never gives (above its largest, 2^22).
NEVER_RUNS = 4000000001


def this_machine() -> dict[str, str]:
    machine = next((Path(p).read_text().split("\n")[0].strip() for p in ("/etc/machine-id", "/var/lib/dbus/machine-id")
                    if Path(p).is_file()), "")
    return {"machine": machine, "host": os.uname().nodename,
            "boot": Path("/proc/sys/kernel/random/boot_id").read_text().strip(),
            "pid-namespace": os.readlink("/proc/self/ns/pid")}


def fill(cache: Path, folders: int) -> None:
    """Folders of ended command-line runs of this machine, each with an overlay and an extraction
    its reply named."""
    own = this_machine()
    text = ("lumivex process 2\n" + "".join(f"{key} {value}\n" for key, value in own.items())
            + f"pid {NEVER_RUNS}\nstart 1\nlock 1\nkind command-line\nend\n")
    for i in range(folders):
        folder = cache / f"{NEVER_RUNS}-{i:016x}"
        (folder / "copc-0").mkdir(parents=True)
        (folder / ".owner").write_text(text)
        (folder / "overlay.ovl").write_bytes(b"PCOV")
        (folder / "copc-0" / "data.copc.laz").write_bytes(b"LASF")


def busy_job() -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]


def measure(cmd: Path, full: Path, empty: Path, repeat: int, due: bool) -> tuple[float, float]:
    """The best start with the full cache and with the empty one, taking turns."""
    def start(home: Path) -> Callable[[], None]:
        env = dict(os.environ, XDG_CACHE_HOME=str(home))
        return lambda: subprocess.run([str(cmd), "available_memory_mb"], env=env, check=True,
                                      stdout=subprocess.DEVNULL)

    def stamp_gone(home: Path) -> Callable[[], None]:
        return lambda: (home / "Lumivex" / "cache" / ".swept").unlink(missing_ok=True) if due else None
    best = [float("inf")] * 2
    for _ in range(repeat):
        for i, home in enumerate((full, empty)):
            best[i] = min(best[i], best_seconds(start(home), 1, stamp_gone(home)))
    return best[0], best[1]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, default=ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd")
    parser.add_argument("--folders", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=out_folder()) as tmp:
        full, empty = Path(tmp) / "full", Path(tmp) / "empty"
        fill(full / "Lumivex" / "cache", args.folders)
        (empty / "Lumivex" / "cache").mkdir(parents=True)
        for load in ("idle", "busy"):
            spinning = busy_job() if load == "busy" else []
            try:
                for due, what in ((False, "start"), (True, "start whose sweep is due")):
                    with_folders, without = measure(args.cmd, full, empty, args.repeat, due)
                    print(f"{load}: {what}, {args.folders:,} folders / empty cache: {with_folders / without:.2f}x "
                          f"({with_folders * 1000:.1f} ms / {without * 1000:.1f} ms)", flush=True)
            finally:
                for p in spinning:
                    p.kill()
                    p.wait()
        remaining = sum(1 for _ in (full / "Lumivex" / "cache").iterdir()) - 1
        if remaining != args.folders:
            print(f"a sweep removed {args.folders - remaining} of the folders: the figures are not of a full cache",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""What the bench scripts share: the folder they work in, best-of timing, the memory peak of this
process and of a whole process tree, and the synthcloud input."""
from __future__ import annotations

import math
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parents[1]
# Names the folder a bench script works in, instead of bench/out/.
OUT_VARIABLE = "LUMIVEX_BENCH_OUT"


def out_folder() -> Path:
    """Where a bench script keeps its inputs from one run to the next and writes its outputs:
    bench/out/ (which a fresh clone lacks; git ignores it), or the folder LUMIVEX_BENCH_OUT
    names; made here, so that no script writes into a folder that is not there."""
    folder = Path(os.environ.get(OUT_VARIABLE) or ROOT / "bench" / "out")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def best_seconds(run: Callable[[], Any], repeat: int, before: Callable[[], None] = lambda: None) -> float:
    """The fastest of `repeat` runs; `before` restores the input ahead of each run, untimed."""
    best = math.inf
    for _ in range(repeat):
        before()
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        del result  # freed outside the timed span
    return best


def best_seconds_interleaved(
    runs: list[Callable[[], Any]], repeat: int, before: Callable[[], None] = lambda: None
) -> list[float]:
    """The fastest of `repeat` rounds of each run, the runs taking turns within every
    round, so that a load that comes and goes falls on all of them alike."""
    best = [math.inf] * len(runs)
    for _ in range(repeat):
        for i, run in enumerate(runs):
            best[i] = min(best[i], best_seconds(run, 1, before))
    return best


def fastest_run(runs: list[dict[str, Any]], peak: str) -> dict[str, Any]:
    """The fastest of several measured runs, with the highest `peak` of all of them."""
    best = dict(min(runs, key=lambda r: r["seconds"]))
    best[peak] = max(r[peak] for r in runs)
    return best


def peak_rss_mb() -> float:
    """This process's peak resident memory so far, in MiB: the high-water mark of its own
    address space, which starts anew at exec (ru_maxrss would carry the parent's peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def children(pid: int) -> list[int]:
    """The processes `pid` started and still has now, those of every thread of it; none once
    it has ended."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found  # gone since it was listed
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            continue
    return found


def _descendants(pid: int) -> list[int]:
    """The processes below `pid` now, depth first."""
    found, todo = [], [pid]
    while todo:
        below = children(todo.pop())
        found += below
        todo += below
    return found


def _pss_mb(pid: int) -> float:
    """A process's proportional share of resident memory: a page that several processes map
    (the libraries, a worker's shared buffers) counts once between them."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            return next((int(line.split()[1]) / 1024.0 for line in rollup if line.startswith("Pss:")), 0.0)
    except OSError:
        return 0.0


@dataclass
class Measured:
    """One whole process: its exit status and output, wall and CPU seconds (its own and its
    reaped descendants'), and the peak resident memory of its whole process tree in MiB."""

    returncode: int
    stdout: str
    stderr: str
    seconds: float
    cpu: float
    peak_mb: float


def run_measured(argv: list[str], *, env: dict[str, str] | None = None, cwd: Path | None = None,
                 memory: bool = True, interval: float = 0.01) -> Measured:
    """Runs argv to its end. With `memory`, the tree's resident memory (the process and every
    process below it: the workers a tool starts) is summed every `interval` seconds; the peak
    never falls short of the largest single process's peak as wait4 reports it, which a spike
    between two samples may pass."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=out, stderr=err, env=env, cwd=cwd)
        sampled, done = [0.0], threading.Event()

        def sample() -> None:
            while not done.is_set():
                tree = [proc.pid, *_descendants(proc.pid)]
                sampled[0] = max(sampled[0], sum(_pss_mb(pid) for pid in tree))
                done.wait(interval)

        sampler = threading.Thread(target=sample, daemon=True)
        if memory:
            sampler.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            done.set()
        seconds = time.perf_counter() - start
        if memory:
            sampler.join()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        peak = max(sampled[0], usage.ru_maxrss / 1024.0) if memory else 0.0
        return Measured(proc.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                        seconds, usage.ru_utime + usage.ru_stime, peak)


def ensure_synth(path: Path, points: int, fmt: int, seed: int) -> Path:
    """The synthcloud cloud at `path`; its truth summary is written last, so it marks a complete file."""
    import synthcloud

    if not synthcloud.truth_paths(path)[1].exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        print(f"generating {points:,} points → {path.name}", file=sys.stderr, flush=True)
        synthcloud.generate(path, points, fmt=fmt, seed=seed)
    return path

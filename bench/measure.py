"""What the bench scripts share: best-of timing, the memory peak of this process and of a whole
process tree, and the synthcloud input."""
from __future__ import annotations

import math
import os
import resource
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable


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


def _descendants(pid: int) -> list[int]:
    """The processes below `pid` now, children of every thread of each, depth first."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue  # gone since it was listed
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def _pss_mb(pid: int) -> float:
    """A process's proportional share of resident memory: a page that several processes map
    (the libraries, a worker's shared buffers) counts once between them."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            return next((int(line.split()[1]) / 1024.0 for line in rollup if line.startswith("Pss:")), 0.0)
    except OSError:
        return 0.0


class TreePeak:
    """The peak resident memory of a process and every process below it (the workers a tool
    starts), in MiB: their sum sampled every `interval` seconds while the `with` block runs.
    `peak_mb` never falls short of `floor_mb`, a peak known otherwise (the largest single
    process's, from wait4), which a spike between two samples may pass."""

    def __init__(self, pid: int, interval: float = 0.05) -> None:
        self.pid, self.interval = pid, interval
        self.sampled_mb, self.floor_mb = 0.0, 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self) -> None:
        while True:
            tree = [self.pid, *_descendants(self.pid)]
            self.sampled_mb = max(self.sampled_mb, sum(_pss_mb(pid) for pid in tree))
            if self._stop.wait(self.interval):
                return

    def __enter__(self) -> "TreePeak":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()

    @property
    def peak_mb(self) -> float:
        return max(self.sampled_mb, self.floor_mb)


def ensure_synth(path: Path, points: int, fmt: int, seed: int) -> Path:
    """The synthcloud cloud at `path`; its truth summary is written last, so it marks a complete file."""
    import synthcloud

    if not synthcloud.truth_paths(path)[1].exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        print(f"generating {points:,} points → {path.name}", file=sys.stderr, flush=True)
        synthcloud.generate(path, points, fmt=fmt, seed=seed)
    return path


def _tree_members(session: int) -> list[tuple[int, str]]:
    """(pid, start time) of every live process of `session`."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # Past the command: state, ppid, pgrp, session, ... start time is field 22 of the line.
        if int(fields[3]) == session:
            members.append((int(name), fields[19]))
    return members


def _hwm_kib(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_peak(argv: list[str], interval: float = 0.002, **popen: Any) -> tuple[subprocess.CompletedProcess, float]:
    """Run argv in a session of its own; (its completed process, the peak resident memory of its
    whole process tree in MiB). Every process of the session is looked at every `interval`
    seconds and its own high-water mark (VmHWM) kept; the peak is the sum of those marks, which
    no moment of the tree can exceed, and at least the largest single process's peak as the
    kernel reports it for the reaped descendants (wait4), so that a process that peaked and
    ended between two looks still counts."""
    marks: dict[tuple[int, str], int] = {}
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    child = subprocess.Popen(argv, start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, **popen)
    done = threading.Event()

    def watch() -> None:
        while not done.is_set():
            for member in _tree_members(child.pid):
                marks[member] = max(marks.get(member, 0), _hwm_kib(member[0]))
            done.wait(interval)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        out, err = child.communicate()
    finally:
        done.set()
        watcher.join()
    largest = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    kib = max(sum(marks.values()), largest if largest > before else 0)
    return subprocess.CompletedProcess(argv, child.returncode, out, err), kib / 1024.0

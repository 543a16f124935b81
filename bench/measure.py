"""What the bench scripts share: best-of timing, the process's memory peak and the synthcloud input."""
from __future__ import annotations

import math
import resource
import sys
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


def ensure_synth(path: Path, points: int, fmt: int, seed: int) -> Path:
    """The synthcloud cloud at `path`; its truth summary is written last, so it marks a complete file."""
    import synthcloud

    if not synthcloud.truth_paths(path)[1].exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        print(f"generating {points:,} points → {path.name}", file=sys.stderr, flush=True)
        synthcloud.generate(path, points, fmt=fmt, seed=seed)
    return path

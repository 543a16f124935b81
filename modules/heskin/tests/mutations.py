"""Seeded mutations of a well-formed file, and the loop that reads each one and tallies the
outcomes: the engine of the fuzz workers of the COPC reader and of the reader stages.

A worker runs in its own process, so a crash shows as an exit code and a hang as a timeout
(or, with an alarm per input, as death by SIGALRM, the input being read named on standard
error first).
"""
from __future__ import annotations

import signal
import struct
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

Mutation = tuple[str, Callable[[bytearray], bytearray]]

EXTREME_INTS = [0, 1, 2, 7, 31, 32, 33, 255, 65535, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1]


def _extreme(fmt: str, rng: np.random.Generator) -> bytes:
    if fmt == "<d":
        return struct.pack(fmt, rng.choice([0.0, -1.0, 1e308, float("nan"), float("inf"), 5e-324]))
    bits = 8 * struct.calcsize(fmt)
    value = int(rng.choice(EXTREME_INTS)) if rng.random() < 0.8 else int(rng.integers(0, 2**bits - 1, dtype=np.uint64))
    value %= 2**bits
    return value.to_bytes(bits // 8, "little")


def mutations(base: bytes, regions: dict[str, tuple[int, int]], fields: list[tuple[str, int, str]], seed: int,
              count: int) -> list[Mutation]:
    """`count` seeded mutations of `base`: bytes flipped in a region, a field overwritten with an
    extreme value, or the file cut short."""
    rng = np.random.default_rng(seed)
    out: list[Mutation] = []
    for _ in range(count):
        kind = rng.choice(["flip", "flip", "field", "field", "truncate"])
        if kind == "flip":
            name = str(rng.choice(list(regions)))
            lo, hi = regions[name]
            spots = rng.integers(lo, hi, int(rng.integers(1, 9)))
            masks = rng.integers(1, 256, len(spots))

            def flip(data: bytearray, spots=spots, masks=masks) -> bytearray:
                for at, mask in zip(spots, masks):
                    data[int(at)] ^= int(mask)
                return data

            out.append((f"flip {name} {spots.tolist()}", flip))
        elif kind == "field":
            name, at, fmt = fields[int(rng.integers(len(fields)))]
            value = _extreme(fmt, rng)

            def put(data: bytearray, at=at, value=value) -> bytearray:
                data[at : at + len(value)] = value
                return data

            out.append((f"field {name}={value.hex()}", put))
        else:
            cut = int(rng.integers(0, len(base)))
            out.append((f"truncate {cut}", lambda data, cut=cut: data[:cut]))
    return out


def peak_rss_mb() -> int:
    """This process's own peak resident memory (VmHWM starts anew at exec, unlike ru_maxrss,
    which keeps the forking parent's peak)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024
    return 0


def tally(base: bytes, plan: list[Mutation], suffix: str, run_one: Callable[[Path], str],
          sound: Callable[[str], bool], seconds_per_input: int = 0) -> dict[str, Any]:
    """Each mutation of `base` written to one scratch file named with `suffix` and read by
    `run_one`, which names its outcome; outcomes counted, those not `sound` listed by mutation.
    With `seconds_per_input`, an input read longer kills the worker (SIGALRM's default)."""
    outcomes: Counter[str] = Counter()
    flagged: list[dict[str, str]] = []
    slowest = (0.0, "")
    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / f"mutated{suffix}"
        for name, mutate in plan:
            target.write_bytes(bytes(mutate(bytearray(base))))
            print(f"input: {name}", file=sys.stderr, flush=True)
            signal.alarm(seconds_per_input)
            start = time.perf_counter()
            outcome = run_one(target)
            took = time.perf_counter() - start
            signal.alarm(0)
            slowest = max(slowest, (took, name))
            outcomes[outcome] += 1
            if not sound(outcome):
                flagged.append({"mutation": name, "outcome": outcome})
    return {
        "runs": len(plan),
        "outcomes": dict(outcomes),
        "flagged": flagged,
        "slowest_s": round(slowest[0], 4),
        "slowest": slowest[1],
        "peak_rss_mb": peak_rss_mb(),
    }

"""Mutated COPC files end in a result or an exception: never a crash, a hang or a huge allocation."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from .copc_files import small_copc

WORKER = Path(__file__).resolve().parent / "fuzz_run.py"
# Well above the worker's own needs (~40 MB); a mutation that makes anyone allocate by a
# corrupt size shows here.
PEAK_RSS_MB: int = 512


def _fuzz(base: Path, seed: int, count: int, timeout: float) -> dict:
    done = subprocess.run(
        [sys.executable, str(WORKER), str(base), str(seed), str(count)],
        capture_output=True, text=True, timeout=timeout,
    )  # fmt: skip
    assert done.returncode == 0, f"worker died ({done.returncode}): {done.stderr[-2000:]}"
    summary = json.loads(done.stdout.splitlines()[-1])
    assert summary["runs"] == sum(summary["outcomes"].values()) == count
    return summary


def _check(summary: dict) -> None:
    memory = [f for f in summary["flagged"] if f["outcome"] == "MemoryError"]
    assert not memory, memory
    assert summary["peak_rss_mb"] < PEAK_RSS_MB, summary
    # lazrs panics are exceptions too, but worth seeing in the test output.
    for panic in summary["flagged"]:
        print("panic:", panic)
    assert summary["outcomes"].get("ok", 0) > 0 and summary["outcomes"].get("CopcError", 0) > 0


@pytest.fixture
def base(tmp_path: Path) -> Path:
    path = tmp_path / "base.copc.laz"
    small_copc(path, pdrf=7, extra=2, sizes=(0, 120, 1, 0, 80, 60, 0))
    return path


def test_fuzz_mutations(base: Path) -> None:
    _check(_fuzz(base, seed=1, count=400, timeout=60))


@pytest.mark.slow
@pytest.mark.parametrize("pdrf, extra", [(6, 0), (7, 2), (8, 5)])
def test_fuzz_mutations_long(tmp_path: Path, pdrf: int, extra: int) -> None:
    path = tmp_path / "base.copc.laz"
    small_copc(path, pdrf=pdrf, extra=extra, sizes=(0, 300, 1, 0, 80, 160, 7, 0))
    for seed in range(100, 102):
        _check(_fuzz(path, seed=seed, count=5000, timeout=600))

"""Mutated LAS, LAZ, COPC and E57 files read through the reader stages end in a result or the
stage's own error: never a crash, a hang, another exception or an allocation beyond a bound."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import laspy
import numpy as np
import pytest
from laspy.vlrs.vlrlist import VLRList
from synthcloud import generate

from pointstages import Writer
from pointstages.e57.scan import write_scan
from pointstages.tests.samples import cloud

WORKER = Path(__file__).resolve().parent / "fuzz_run.py"
# Well above what reading the small bases needs; a read sized by a corrupt count shows here.
PEAK_RSS_MB: int = 512


def _las(path: Path) -> Path:
    generate(path.with_suffix(".laz"), 300, fmt=7, seed=4)
    las = laspy.read(path.with_suffix(".laz"))
    las.header.evlrs = VLRList([laspy.VLR("lumivex", 1, "fuzz", b"evlr payload")])
    las.write(path)
    return path


def _laz(path: Path) -> Path:
    generate(path, 60_000, fmt=3, seed=5)  # two chunks
    return path


def _copc(path: Path) -> Path:
    Writer.copc(filename=str(path)).pipeline(cloud(3000)).execute()
    return path


def _e57(path: Path) -> Path:
    n = 400
    write_scan(str(path), {"cartesianX": np.arange(n, dtype=np.float64), "cartesianY": np.zeros(n),
                           "cartesianZ": np.ones(n), "intensity": np.arange(n) % 50})
    return path


BASES = {"las": (_las, "b.las"), "laz": (_laz, "b.laz"), "copc": (_copc, "b.copc.laz"), "e57": (_e57, "b.e57")}
STAGE = {"las": "las", "laz": "las", "copc": "copc", "e57": "e57"}


def _fuzz(base: Path, stage: str, seed: int, count: int, timeout: float) -> dict:
    done = subprocess.run([sys.executable, str(WORKER), str(base), stage, str(seed), str(count)],
                          capture_output=True, text=True, timeout=timeout)
    last_input = (done.stderr.strip().splitlines() or [""])[-1]
    assert done.returncode == 0, f"worker died ({done.returncode}) at {last_input}: {done.stderr[-2000:]}"
    summary = json.loads(done.stdout.splitlines()[-1])
    assert summary["runs"] == sum(summary["outcomes"].values()) == count
    assert summary["flagged"] == [], summary["flagged"]
    assert summary["peak_rss_mb"] < PEAK_RSS_MB, summary
    assert summary["outcomes"].get("StageError", 0) > 0, summary
    return summary


@pytest.mark.parametrize("kind", BASES)
def test_fuzz_readers(tmp_path: Path, kind: str) -> None:
    make, name = BASES[kind]
    _fuzz(make(tmp_path / name), STAGE[kind], seed=1, count=150, timeout=120)


@pytest.mark.slow
@pytest.mark.parametrize("kind", BASES)
def test_fuzz_readers_long(tmp_path: Path, kind: str) -> None:
    make, name = BASES[kind]
    base = make(tmp_path / name)
    for seed in range(100, 103):
        _fuzz(base, STAGE[kind], seed=seed, count=2000, timeout=1200)

"""Runs the real launcher resources/tools/process.py as the program does."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
PROCESS_PY = ROOT / "resources" / "tools" / "process.py"


def run(*args: str, env: dict[str, str] | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
    full = {**os.environ, **(env or {})}
    return subprocess.run([sys.executable, str(PROCESS_PY), *map(str, args)], capture_output=True, text=True,
                          env=full, timeout=timeout)


def result(cp: subprocess.CompletedProcess) -> dict | None:
    """The last non-blank line of standard output as JSON, or None when there is none."""
    lines = [ln for ln in cp.stdout.splitlines() if ln.strip()]
    return json.loads(lines[-1]) if lines else None


def overlay(path: Path) -> np.ndarray:
    import tavrel

    return np.asarray(tavrel.read_overlay(str(path))["array"])


def job_file(path: Path, groups: list, origin=(0.0, 0.0, 0.0)) -> Path:
    path.write_text(json.dumps({"groups": groups, "origin": list(origin), "seg": None}), encoding="utf-8")
    return path

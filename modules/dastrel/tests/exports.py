"""Running the export tool the way the program does: the launcher in a child process, its one
result line parsed."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

from dastrel.tests.projects import REPO

LAUNCHER = REPO / "resources" / "tools" / "apply_edits.py"


def run_tool(*args: object, env: dict[str, str] | None = None) -> tuple[int, str]:
    """(exit status, the whole standard output); standard error must stay empty."""
    out = subprocess.run([sys.executable, str(LAUNCHER), *map(str, args)], capture_output=True, text=True,
                         timeout=300, env={**os.environ, **(env or {})})
    assert out.stderr == "", out.stderr
    return out.returncode, out.stdout


def export(*args: object, env: dict[str, str] | None = None) -> dict:
    code, stdout = run_tool(*args, env=env)
    lines = stdout.splitlines()
    assert len(lines) == 1, stdout
    result = json.loads(lines[0])
    assert code == (0 if result["ok"] else 1)
    return result


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))

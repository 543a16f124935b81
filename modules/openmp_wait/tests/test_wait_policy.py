import os
import subprocess
import sys
from pathlib import Path

import pytest

MODULES = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    "module, setting, spin",
    [
        *(pytest.param(m, None, "0", id=f"{m}-unset-sleeps")
          for m in ("tavrel", "pellisk", "copc_octree", "brandel", "pointstages", "segment")),
        pytest.param("tavrel", "active", "30000000000", id="explicit-setting-kept"),
    ],
)
def test_imported_cores_leave_idle_threads_asleep(module: str, setting: str | None, spin: str) -> None:
    """Imported straight from Python, without the program's tool environment, the cores'
    OpenMP threads sleep when idle instead of spinning (OpenMP prints its settings as it
    loads; unset, it would spin 300000 rounds)."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    env.update({"PYTHONPATH": str(MODULES), "OMP_DISPLAY_ENV": "verbose"})
    if setting is not None:
        env["OMP_WAIT_POLICY"] = setting
    # The stage layer loads its core with its first stage that needs it.
    code = f"import {module}" + ("; import pointstages.selection.taken" if module == "pointstages" else "")
    res = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60, check=False)
    assert res.returncode == 0, res.stderr
    assert f"GOMP_SPINCOUNT = '{spin}'" in res.stderr

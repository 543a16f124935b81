"""Engine choice and the environment switches, each in a fresh interpreter where it is read."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from edit_engines import needs_pellisk

MODULES = Path(__file__).resolve().parents[2]


def run_python(code: str, env: dict[str, str | None]) -> subprocess.CompletedProcess:
    full = {k: v for k, v in os.environ.items() if k not in env}
    full.update({k: v for k, v in env.items() if v is not None})
    full["PYTHONPATH"] = str(MODULES)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=60, check=False)


KERNEL_STATE = """
import json, sys, tavrel
k = tavrel._kernel()
print(json.dumps({"kernel": getattr(k, "__name__", k), "loaded": "pellisk" in sys.modules}))
"""


def kernel_state(env: dict[str, str | None]) -> dict:
    res = run_python(KERNEL_STATE, env)
    assert res.returncode == 0, res.stderr
    assert res.stderr == ""
    return json.loads(res.stdout)


@pytest.mark.parametrize("value", ["1", "0", "false", " "], ids=["one", "zero", "false", "blank"])
def test_force_numpy_any_nonempty_value_keeps_kernel_off(value: str) -> None:
    assert kernel_state({"LV_FORCE_NUMPY": value}) == {"kernel": False, "loaded": False}


@needs_pellisk
@pytest.mark.parametrize("value", [None, ""], ids=["unset", "empty"])
def test_kernel_loads_without_force_numpy(value: str | None) -> None:
    assert kernel_state({"LV_FORCE_NUMPY": value}) == {"kernel": "pellisk", "loaded": True}


@needs_pellisk
def test_force_numpy_set_after_first_request_has_no_effect() -> None:
    code = """
import os, tavrel
first = tavrel._kernel()
os.environ["LV_FORCE_NUMPY"] = "1"
print(tavrel._kernel() is first and first is not False)
"""
    res = run_python(code, {"LV_FORCE_NUMPY": None})
    assert res.stdout.strip() == "True", res.stderr


def test_missing_kernel_falls_back_silently() -> None:
    code = "import sys; sys.modules['pellisk'] = None\n" + KERNEL_STATE
    res = run_python(code, {"LV_FORCE_NUMPY": None})
    assert res.returncode == 0 and res.stderr == ""
    assert json.loads(res.stdout)["kernel"] is False


def test_module_without_kernel_functions_is_not_a_kernel() -> None:
    """What a pellisk folder without its built core imports as: an empty package."""
    code = "import sys, types; sys.modules['pellisk'] = types.ModuleType('pellisk')\n" + KERNEL_STATE
    res = run_python(code, {"LV_FORCE_NUMPY": None})
    assert res.returncode == 0 and res.stderr == ""
    assert json.loads(res.stdout)["kernel"] is False


def test_forced_array_path_applies_the_log_without_loading_the_kernel() -> None:
    code = """
import sys, numpy as np, tavrel
C = np.zeros(3, dtype=np.uint8)
tavrel.apply_groups(np.zeros(3), np.zeros(3), np.zeros(3), np.zeros(3), C, [0, 0, 0], [{"targetClass": 7, "ops": [{"op": "all"}]}])
print(C.tolist(), "pellisk" in sys.modules)
"""
    res = run_python(code, {"LV_FORCE_NUMPY": "1"})
    assert res.stdout.strip() == "[7, 7, 7] False", res.stderr


@pytest.mark.parametrize(
    "value, block",
    [
        pytest.param(None, 16384, id="unset"),
        pytest.param("100", 100, id="positive"),
        pytest.param(" 256 ", 256, id="blanks-around"),
        pytest.param("1", 1, id="one"),
        pytest.param("0", 16384, id="zero"),
        pytest.param("-5", 16384, id="negative"),
        pytest.param("abc", 16384, id="letters"),
        pytest.param("1.5", 16384, id="fraction"),
        pytest.param("", 16384, id="empty"),
    ],
)
def test_cull_block_setting(value: str | None, block: int) -> None:
    res = run_python("import tavrel; print(tavrel.CULL_BLOCK)", {"LV_CULL_BLOCK": value})
    assert res.returncode == 0, res.stderr
    assert int(res.stdout) == block


@needs_pellisk
def test_cull_block_setting_drives_culled_runs() -> None:
    """With 100-point blocks, the kernel culls 250 points by 100 and keeps the unculled classes."""
    code = """
import numpy as np, pellisk, tavrel
X = np.linspace(-1.0, 1.0, 250)
Y = np.zeros(250); Z = np.full(250, -1.0); I = np.zeros(250)
ident = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]
groups = [{"targetClass": 9, "ops": [{"op": "add", "view": ident, "proj": ident, "width": 200, "height": 200,
           "polygon": [[0, 0], [40, 0], [40, 200], [0, 200]]}]}]
flat = pellisk.flatten(groups)
blocks = []
real = pellisk.apply_groups_f64
kern = type("Recording", (), {"apply_groups_f64": staticmethod(lambda *a: blocks.append(a[-1]) or real(*a))})
C = np.zeros(250, dtype=np.uint8)
tavrel.apply_f64_culled(kern, X, Y, Z, I, C, [0, 0, 0], flat, tavrel.prep_cull(flat), 1)
R = np.zeros(250, dtype=np.uint8)
tavrel._replay_numpy(X, Y, Z, I, R, [0, 0, 0], groups, None)
print(blocks, bool((C == R).all()), int((C == 9).sum()))
"""
    res = run_python(code, {"LV_CULL_BLOCK": "100", "LV_CULL": None})
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "[100] True 50"


@pytest.mark.parametrize(
    "module, setting, spin",
    [
        pytest.param("tavrel", None, "0", id="tavrel-unset-sleeps"),
        pytest.param("pellisk", None, "0", id="pellisk-unset-sleeps"),
        pytest.param("brandel", None, "0", id="brandel-unset-sleeps"),
        pytest.param("tavrel", "active", "30000000000", id="explicit-setting-kept"),
    ],
)
def test_imported_cores_leave_idle_threads_asleep(module: str, setting: str | None, spin: str) -> None:
    """Imported straight from Python, without the program's tool environment, the cores'
    OpenMP threads sleep when idle instead of spinning (OpenMP prints its settings as it
    loads; unset, it would spin 300000 rounds)."""
    res = run_python(f"import {module}", {"OMP_WAIT_POLICY": setting, "OMP_DISPLAY_ENV": "verbose"})
    assert res.returncode == 0, res.stderr
    assert f"GOMP_SPINCOUNT = '{spin}'" in res.stderr

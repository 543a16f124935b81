"""Ground by cloth simulation through the program (run_process, the real process.py) where OpenMP
gives every parallel region one thread, whatever it asks for: the cloth's rows wait on each other,
so a run that dealt them to threads it did not get would wait forever. It ends, with the overlay
the machine's threads give."""
import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

from synthcloud import generate

from .launcher import ROOT

CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
TIME_LIMIT = 300  # seconds; a guard against a hang, far above the run's few seconds

pytestmark = pytest.mark.skipif(not CMD.exists(), reason="the program is not built")


def command(cache: Path, name: str, args: dict, setting: dict[str, str]) -> dict:
    """One command through the driver; on a hang the driver and its tools are killed."""
    proc = subprocess.Popen([str(CMD), name, json.dumps(args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, "XDG_CACHE_HOME": str(cache), **setting})
    try:
        out, err = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        for task in Path(f"/proc/{proc.pid}/task").iterdir():
            for tool in (task / "children").read_text().split():
                os.killpg(int(tool), signal.SIGKILL)  # each tool runs in a process group of its own
        proc.kill()
        proc.communicate()
        pytest.fail(f"{name} did not end within {TIME_LIMIT} s under {setting}")
    assert proc.returncode == 0, err
    return json.loads(out)


@pytest.fixture(scope="module")
def project(tmp_path_factory) -> Path:
    """A 240 m square scene at ten points a square metre: a cloth of 1 m wide enough for a team."""
    d = tmp_path_factory.mktemp("csf_threads")
    generate(d / "scan.las", 300_000, seed=4)
    r = command(d / "cache", "run_import", {"inputs": [str(d / "scan.las")], "projectPath": str(d / "scan.pcproj")}, {})
    assert r["ok"], r
    return Path(r["copc"])


def ground(cloud: Path, cache: Path, setting: dict[str, str]) -> bytes:
    r = command(cache, "run_process", {"input": str(cloud), "op": "ground", "params": {"method": "csf"},
                                       "overlayOut": True, "origin": [0.0, 0.0, 0.0], "groups": []}, setting)
    assert r["ok"] and r["overlay"] and r["points"] == 300_000, r
    return Path(r["output"]).read_bytes()


@pytest.mark.parametrize("setting", [{"OMP_THREAD_LIMIT": "1"}, {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "2"}],
                         ids=["limit-1", "dynamic-limit-2"])
def test_csf_ground_on_fewer_threads_ends_with_the_same_overlay(project, tmp_path, setting):
    assert ground(project, tmp_path / "fewer", setting) == ground(project, tmp_path / "default", {})

"""The user's path: a forest plot imported by the program's run_import, then its run_process
command starting the real process.py with the "segment" operation."""

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import tavrel

ROOT = Path(__file__).resolve().parents[3]
CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
LAUNCHERS = [ROOT / "resources" / "tools" / name for name in ("convert_copc.py", "process.py")]

pytestmark = pytest.mark.skipif(not CMD.exists() or not all(p.exists() for p in LAUNCHERS),
                                reason="the program or its launchers are not built")


def command(cache: Path, name: str, args: dict) -> dict:
    cp = subprocess.run([str(CMD), name, json.dumps(args)], capture_output=True, text=True, timeout=300,
                        env={**os.environ, "XDG_CACHE_HOME": str(cache)})
    assert cp.returncode == 0, cp.stderr
    return json.loads(cp.stdout)


def test_segment_a_forest_through_the_program(tmp_path):
    from pointstages import Writer
    from synthcloud import forest_plot

    plot = forest_plot(60_000, seed=3)
    a = np.zeros(60_000, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Classification", "u1")])
    a["X"], a["Y"], a["Z"] = (plot.xyz + [-10000.0, -30000.0, 35.0]).T
    a["Classification"] = plot.classification
    Writer.las(filename=str(tmp_path / "plot.las"), minor_version=4, dataformat_id=6, scale_x=0.001,
               scale_y=0.001, scale_z=0.001).pipeline(a).execute()
    cache = tmp_path / "cache"
    r = command(cache, "run_import", {"inputs": [str(tmp_path / "plot.las")], "projectPath": str(tmp_path / "plot.pcproj")})
    assert r["ok"], r
    copc = r["copc"]

    r = command(cache, "run_process", {"input": copc, "op": "segment", "params": {"sensor": "uav"},
                                       "origin": [0.0, 0.0, 0.0], "groups": []})
    assert r["ok"] and r["points"] == 60_000 and r["trees"] > 0, r
    labels = np.asarray(tavrel.read_seg(r["output"], 60_000))
    assert (labels != tavrel.SEG_NONE).any()

    seg_edit = [{"targetClass": 5, "ops": [{"op": "seg", "ids": [0]}]}]
    r = command(cache, "run_process", {"input": copc, "op": "segment", "params": {},
                                       "origin": [0.0, 0.0, 0.0], "groups": seg_edit})
    assert not r["ok"] and "下ごしらえをやり直せません" in r["error"]

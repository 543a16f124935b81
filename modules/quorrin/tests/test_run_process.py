"""The user's path: the program's run_process command (command-line driver) starting the real
process.py on a COPC file, each route writing where the program expects it."""
import json
import os
import subprocess

import numpy as np
import pytest

from corvath.tests.clouds import file_order, scene, write_copc

from .launcher import ROOT, overlay

CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"

pytestmark = pytest.mark.skipif(not CMD.exists(), reason="the program is not built")


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    d = tmp_path_factory.mktemp("run_process")
    return d, write_copc(d / "site.copc.laz", scene(20_000, seed=11))


def run_process(cache, **args):
    full = {"origin": [0.0, 0.0, 0.0], "groups": [], "params": {}, **args}
    cp = subprocess.run([str(CMD), "run_process", json.dumps(full)], capture_output=True, text=True, timeout=120,
                        env={**os.environ, "XDG_CACHE_HOME": str(cache), "LV_PROC_TILE_POINTS": "4000"})
    assert cp.returncode == 0, cp.stderr
    return json.loads(cp.stdout)


def test_dedup_and_bake_through_the_program(project):
    d, cloud = project
    cache = d / "cache"
    r = run_process(cache, input=str(cloud), op="dedup", params={"voxel": 0.05}, overlayOut=True)
    assert r["ok"] and r["overlay"] and r["duplicates"] > 0 and r["points"] == 20_000
    ovl = r["output"]
    assert ovl.startswith(str(cache)) and ovl.endswith("/overlay.ovl")
    dedup = overlay(ovl).copy()
    r = run_process(cache, input=str(cloud), op="dedup", params={"voxel": 0.05})
    assert r["output"] == str(d / "site_dedup.copc.laz")
    assert np.array_equal(file_order(d / "site_dedup.copc.laz")["Classification"], dedup)
    groups = [{"targetClass": 7, "ops": [{"op": "all", "excludeClasses": [6]}]}]
    r = run_process(cache, input=str(cloud), op="bake", groups=groups, overlayOut=True, overlayIn=ovl)
    want = np.where(dedup == 6, 6, 7)
    assert r["ok"] and np.array_equal(overlay(r["output"]), want)
    assert not [p for p in d.rglob("*") if p.name.endswith((".tmp", ".tiles"))]


def test_a_failing_tool_reaches_the_page_as_its_result(project):
    d, cloud = project
    r = run_process(d / "cache", input=str(cloud), op="dedup", params={"voxel": -1})
    assert r == {"ok": False, "error": "処理失敗: ボクセルサイズは正の有限値でなければならない: -1.0"}

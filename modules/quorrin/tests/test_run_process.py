"""The user's path: a project made by the program's import command, then its run_process
command (command-line driver) starting the real process.py on the project's COPC file, each
route writing where the program expects it."""
import json
import os
import subprocess

import numpy as np
import pytest

from corvath.tests.clouds import file_order, points, scene
from synthcloud import generate, rough_terrain
from synthcloud.truth import GROUND

from .launcher import ROOT, overlay

CMD = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"

pytestmark = pytest.mark.skipif(not CMD.exists(), reason="the program is not built")


def command(cache, name, args, env=None):
    cp = subprocess.run([str(CMD), name, json.dumps(args)], capture_output=True, text=True, timeout=120,
                        env={**os.environ, "XDG_CACHE_HOME": str(cache), "LV_PROC_TILE_POINTS": "4000", **(env or {})})
    assert cp.returncode == 0, cp.stderr
    return json.loads(cp.stdout)


def imported(d, a):
    """(folder, the project's working COPC) of the points `a` written as LAS and imported by run_import."""
    from pointstages import Writer

    Writer.las(filename=str(d / "site.las"), minor_version=4, dataformat_id=6, scale_x=0.01, scale_y=0.01,
               scale_z=0.01, offset_x=0.0, offset_y=0.0, offset_z=0.0).pipeline(a).execute()
    r = command(d / "import-cache", "run_import", {"inputs": [str(d / "site.las")], "projectPath": str(d / "site.pcproj")})
    assert r["ok"] and r["points"] == a.size, r
    work = d / "work"
    work.mkdir()
    os.replace(r["copc"], work / "site.copc.laz")
    return work, work / "site.copc.laz"


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    return imported(tmp_path_factory.mktemp("run_process"), scene(20_000, seed=11))


def run_process(cache, env=None, **args):
    return command(cache, "run_process", {"origin": [0.0, 0.0, 0.0], "groups": [], "params": {}, **args}, env)


def test_dedup_and_bake_through_the_program(project):
    d, cloud = project
    cache = d.parent / "cache"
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
    r = run_process(d.parent / "cache", input=str(cloud), op="dedup", params={"voxel": -1})
    assert r == {"ok": False, "error": "処理失敗: パラメータ「voxel」には 0 より大きい有限の数を指定してください（指定値: -1）"}


@pytest.mark.parametrize("op, params, suffix", [
    ("ground", {}, "_ground"),
    ("ground", {"elm": True}, "_ground"),
    ("ground", {"method": "csf", "elm": True}, "_ground"),
    ("denoise", {"radius": 1.5, "min_k": 3}, "_denoised"),
], ids=["smrf", "smrf-elm", "csf-elm", "denoise"])
def test_ground_and_denoise_through_the_program(project, op, params, suffix):
    import pointstages

    needed = {"ground": "filters.csf" if params.get("method") == "csf" else "filters.smrf", "denoise": "filters.outlier"}
    if needed[op] not in pointstages.STAGES:
        pytest.skip(f"stage layer lacks {needed[op]}")
    d, cloud = project
    cache = d.parent / "cache"
    before = file_order(cloud)["Classification"]
    tiled = run_process(cache, input=str(cloud), op=op, params=params, overlayOut=True)
    assert tiled["ok"] and tiled["overlay"], tiled
    got = overlay(tiled["output"]).copy()
    whole = run_process(cache, input=str(cloud), op=op, params=params)
    assert whole["ok"] and whole["output"] == str(d / f"site{suffix}.copc.laz"), whole
    copc = file_order(d / f"site{suffix}.copc.laz")["Classification"]
    changed = (got != before) | (copc != before)
    assert changed.any() and np.isin(before[changed], (0, 1)).all()
    if op == "denoise":
        assert np.array_equal(got, copc)
    else:
        assert (got == copc).mean() > 0.95


def test_ground_after_noise_removal_leaves_the_removed_noise_out(tmp_path):
    """The page's path: noise removal (airborne, medium) to an overlay, then ground extraction
    with the default preset and the low-point option off, on that overlay."""
    import pointstages

    if "filters.smrf" not in pointstages.STAGES or "filters.outlier" not in pointstages.STAGES:
        pytest.skip("stage layer lacks filters.smrf or filters.outlier")
    t = rough_terrain(200_000, seed=5, low_noise=0.005, density=4.0)
    a = points(t.x, t.y, t.z, cls=1, rn=t.return_number, nr=t.number_of_returns)
    a["GpsTime"] = np.arange(a.size)
    d, cloud = imported(tmp_path, a)
    cache = tmp_path / "cache"
    noise = run_process(cache, input=str(cloud), op="denoise", params={"radius": 1.5, "min_k": 4}, overlayOut=True)
    assert noise["ok"] and noise["classes"]["7"] > 0, noise
    ground = run_process(cache, input=str(cloud), op="ground", overlayOut=True, overlayIn=noise["output"],
                         params={"method": "smrf", "elm": False, "window": 18, "slope": 0.15, "threshold": 0.5, "cell": 1.0})
    assert ground["ok"], ground
    kind = t.kind[file_order(cloud)["GpsTime"].astype(np.int64)]
    right = (overlay(ground["output"]) == 2) == (kind == GROUND)
    print(f"right against the truth: {right.mean():.2%}")
    assert right.mean() >= 0.97, right.mean()


EDIT = [{"targetClass": 3, "ops": [{"op": "all", "excludeClasses": []}]}]
WHOLE_FILE = {"LV_PROC_TILES": "0"}


# (point format, operation, --overlay-out, edit groups): the whole-file route once set GpsTime
# on formats without it, and wrote a COPC file of any LAS file it was given with an edit.
@pytest.mark.parametrize("fmt, op, overlay_out, groups", [
    (0, "ground", True, []),
    (2, "denoise", True, []),
    (6, "ground", False, EDIT),
    (6, "denoise", False, []),
], ids=["format-0-ground", "format-2-denoise", "las-1.4-ground-edited-to-copc", "las-1.4-denoise-to-copc"])
def test_the_whole_file_route_refuses_a_laz_as_the_tiled_route_does(tmp_path, fmt, op, overlay_out, groups):
    src = tmp_path / f"format{fmt}.laz"
    generate(src, 3_000, fmt=fmt)
    before = sorted(tmp_path.iterdir())
    why = "LAS 1.4 ではありません" if fmt < 6 else "最初のレコードが copc 情報ではありません"
    want = {"ok": False, "error": f"処理失敗: 「{src.name}」を読めません（COPC ファイルではありません（{why}））"}
    args = {"input": str(src), "op": op, "overlayOut": overlay_out, "groups": groups}
    assert run_process(tmp_path / "cache", env=WHOLE_FILE, **args) == want
    assert run_process(tmp_path / "cache", **{**args, "overlayOut": True}) == want
    assert sorted(p for p in tmp_path.iterdir() if p.name != "cache") == before

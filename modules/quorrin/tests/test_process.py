"""process.py end to end: result lines, routes that must agree, and outputs that stay whole."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tavrel
from corvath.tests.clouds import file_order, points, scene, write_copc

from .launcher import PROCESS_PY, ROOT, job_file, overlay, result, run

N = 40_000
SMALL_TILES = {"LV_PROC_TILE_POINTS": "3000"}
KEEP_SIX = [{"targetClass": 3, "ops": [{"op": "all", "excludeClasses": [6, 64]}]}]


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    return write_copc(tmp_path_factory.mktemp("cloud") / "scene.copc.laz", scene(N, seed=5))


def test_failure_lines(tmp_path, cloud):
    fifo = tmp_path / "fifo.copc.laz"
    os.mkfifo(fifo)
    bad_overlay = tmp_path / "bad.ovl"
    tavrel.write_overlay(str(bad_overlay), 3, "bake", {}, {"1": 3}, [], np.ones(3, np.uint8))
    not_copc = tmp_path / "x.copc.laz"
    not_copc.write_bytes(b"LASF" + bytes(10))
    lying = tmp_path / "lying.copc.laz"
    data = bytearray(cloud.read_bytes())
    data[247:255] = (2**40).to_bytes(8, "little")  # the header claims far more points than the nodes hold
    lying.write_bytes(bytes(data))
    flat = tmp_path / "flat.copc.laz"
    data = bytearray(cloud.read_bytes())
    data[131:139] = bytes(8)  # scale_x 0: every X would read as the offset
    flat.write_bytes(bytes(data))
    seg_edits = job_file(tmp_path / "seg_job.json", [{"targetClass": 2, "ops": [{"op": "seg", "ids": [0]}]}])
    usage = "usage: process.py in out op [params] [edit-json] [--overlay-out] [--overlay-in <path>]"
    out = tmp_path / "o.ovl"
    count = "処理失敗: 「bad.ovl」（分類の結果）を使えません（この点群のものではありません）。分類の処理をやり直してください"
    # (case, arguments, environment, the error or its beginning)
    cases = [
        ("usage", [cloud, out], {}, usage),
        ("overlay-in-without-path", [cloud, out, "dedup", "--overlay-in"], {}, "--overlay-in にはパスの指定が必要です"),
        ("unknown-op", [cloud, out, "Ground", "{}"], {}, "unknown op: Ground"),
        ("segment-after-piece-edits", [cloud, out, "segment", "{}", seg_edits], {},
         f"「{cloud.name}」を処理できません。塊の選択で行った編集が残っているため、下ごしらえをやり直せません"),
        ("not-copc", [not_copc, tmp_path / "o.copc.laz", "dedup", "{}"], {}, "処理失敗: "),
        ("not-copc-bake", [not_copc, out, "bake", "{}", "--overlay-out"], {}, "処理失敗: "),
        ("overlay-in-count", [cloud, out, "dedup", "{}", "--overlay-out", "--overlay-in", bad_overlay], {}, count),
        ("overlay-in-count-whole-file", [cloud, out, "dedup", "{}", "--overlay-out", "--overlay-in", bad_overlay],
         {"LV_PROC_TILES": "0"}, count),
        ("overlay-in-count-bake", [cloud, out, "bake", "{}", "--overlay-out", "--overlay-in", bad_overlay], {}, count),
        ("header-count-lies", [lying, out, "dedup", "{}", "--overlay-out"], {},
         "処理失敗: 「lying.copc.laz」を処理できません。ヘッダーの点数が階層の点数の合計と合いません"),
        ("header-count-lies-bake", [lying, out, "bake", "{}", "--overlay-out"], {},
         "処理失敗: 「lying.copc.laz」を処理できません。ヘッダーの点数が階層の点数の合計と合いません"),
        ("header-count-lies-ground", [lying, out, "ground", "{}", "--overlay-out"], {},
         "処理失敗: 「lying.copc.laz」を処理できません。ヘッダーの点数が階層の点数の合計と合いません"),
        ("input-fifo", [fifo, out, "dedup", "{}", "--overlay-out"], {}, f"処理失敗: 「{fifo}」は通常のファイルではありません"),
        ("voxel-nan", [cloud, out, "dedup", '{"voxel": "nan"}', "--overlay-out"], {},
         '処理失敗: パラメータ「voxel」には 0 より大きい有限の数を指定してください（指定値: "nan"）'),
        ("voxel-negative", [cloud, out, "dedup", '{"voxel": -0.5}'], {},
         "処理失敗: パラメータ「voxel」には 0 より大きい有限の数を指定してください（指定値: -0.5）"),
        ("voxel-overflows", [cloud, out, "dedup", '{"voxel": 1e-300}', "--overlay-out"], {},
         "処理失敗: パラメータ「voxel」（1e-300）はこのファイルの範囲に対して小さすぎます。"),
        ("cell-infinite", [cloud, out, "ground", '{"cell": "inf"}', "--overlay-out"], {},
         '処理失敗: パラメータ「cell」には有限の数を指定してください（指定値: "inf"）'),
        ("radius-nan", [cloud, out, "denoise", '{"radius": "nan"}', "--overlay-out"], {},
         '処理失敗: パラメータ「radius」には有限の数を指定してください（指定値: "nan"）'),
        ("resolution-nan", [cloud, out, "ground", '{"method": "csf", "resolution": "nan"}'], {},
         '処理失敗: パラメータ「resolution」には有限の数を指定してください（指定値: "nan"）'),
        # The tiled route sized its sentinel points by min_k before the stage could refuse it.
        ("min-k-beyond-the-stage", [cloud, out, "denoise", '{"min_k": 1e12}', "--overlay-out"], {},
         "処理失敗: パラメータ「min_k」には 1 以上の整数を指定してください（指定値: 1000000000000）"),
        ("min-k-negative", [cloud, out, "denoise", '{"min_k": -3}', "--overlay-out"], {},
         "処理失敗: パラメータ「min_k」には 1 以上の整数を指定してください（指定値: -3）"),
        ("zero-scale-bake", [flat, out, "bake", "{}", "--overlay-out"], {},
         "処理失敗: 「flat.copc.laz」のヘッダの座標の倍率（scale_x）が 0.0 のため、座標を読めません"),
        # Values that cannot be converted, and bake without an overlay, once ended in a traceback.
        ("radius-null", [cloud, out, "denoise", '{"radius": null}'], {},
         "処理失敗: パラメータ「radius」には数を指定してください（指定値: null）"),
        ("voxel-text", [cloud, out, "dedup", '{"voxel": "abc"}'], {},
         '処理失敗: パラメータ「voxel」には数を指定してください（指定値: "abc"）'),
        ("bake-without-overlay", [cloud, out, "bake", "{}"], {}, f"処理失敗: 「{cloud.name}」を処理できません。bake は --overlay-out 専用です（COPC は書き直さない）"),
        ("params-not-an-object", [cloud, out, "ground", "[1, 2]", "--overlay-out"], {},
         "パラメータが JSON オブジェクトではありません"),
    ]
    for name, args, env, error in cases:
        cp = run(*args, env=env, timeout=30)
        line = cp.stdout.strip().splitlines()[-1] if cp.stdout.strip() else ""
        assert cp.returncode == 1, (name, cp.stderr[-300:])
        assert line.startswith('{"ok": false, "error": "'), (name, line, cp.stderr[-300:])
        assert json.loads(line)["error"].startswith(error), (name, line)
        # The segmentation's lines keep their text as it is; every other line is ASCII.
        assert name.startswith("segment") or line.isascii(), name
    assert not out.exists()


def test_tiled_dedup_equals_whole_file_dedup(tmp_path, cloud):
    tiled = run(cloud, tmp_path / "t.ovl", "dedup", '{"voxel": 0.05}', "--overlay-out", env=SMALL_TILES)
    whole = run(cloud, tmp_path / "w.ovl", "dedup", '{"voxel": 0.05}', "--overlay-out", env={"LV_PROC_TILES": "0"})
    copc = run(cloud, tmp_path / "d.copc.laz", "dedup", '{"voxel": 0.05}')
    rt, rw, rc = result(tiled), result(whole), result(copc)
    assert list(rt) == ["ok", "output", "overlay", "points", "classes", "duplicates", "seconds"]
    assert list(rw) == ["ok", "output", "points", "classes", "duplicates", "seconds", "overlay"]
    assert list(rc) == ["ok", "output", "points", "classes", "duplicates", "seconds"]
    assert rt["duplicates"] == rw["duplicates"] == rc["duplicates"] > 0
    assert rt["classes"] == rw["classes"] == rc["classes"]
    cls = overlay(tmp_path / "t.ovl")
    assert np.array_equal(cls, overlay(tmp_path / "w.ovl"))
    assert np.array_equal(file_order(tmp_path / "d.copc.laz")["Classification"], cls)
    assert sorted(os.listdir(tmp_path)) == ["d.copc.laz", "t.ovl", "w.ovl"]


def test_tiled_dedup_with_overlay_in_and_edits_equals_whole_file(tmp_path, cloud):
    n = N
    start = np.ones(n, np.uint8)
    start[::7] = 64   # deleted points are never kept nor counted
    start[::11] = 6
    ov = tmp_path / "in.ovl"
    tavrel.write_overlay(str(ov), n, "bake", {}, {}, [], start)
    job = job_file(tmp_path / "job.json", KEEP_SIX)
    common = ["dedup", '{"voxel": "0.05"}', job, "--overlay-out", "--overlay-in", ov]
    rt = result(run(cloud, tmp_path / "t.ovl", *common, env=SMALL_TILES))
    rw = result(run(cloud, tmp_path / "w.ovl", *common, env={"LV_PROC_TILES": "0"}))
    assert rt["ok"] and rt["classes"] == rw["classes"] and rt["duplicates"] == rw["duplicates"]
    cls = overlay(tmp_path / "t.ovl")
    assert np.array_equal(cls, overlay(tmp_path / "w.ovl"))
    assert set(np.unique(cls[start == 64])) == {64}
    assert set(np.unique(cls)) <= {3, 6, 64, 65}


@pytest.mark.parametrize("env", [{}, {"LV_FORCE_NUMPY": "1", "LV_CHUNK": "777"}], ids=["kernel", "arrays-odd-chunks"])
def test_bake(tmp_path, cloud, env):
    a = file_order(cloud)
    r = result(run(cloud, tmp_path / "b.ovl", "bake", "{}", "--overlay-out", env=env))
    assert list(r) == ["ok", "output", "overlay", "points", "classes", "seconds"]
    assert np.array_equal(overlay(tmp_path / "b.ovl"), a["Classification"])
    job = job_file(tmp_path / "job.json", KEEP_SIX)
    r = result(run(cloud, tmp_path / "b.ovl", "bake", "", job, "--overlay-out", env=env))
    want = np.where(a["Classification"] == 6, 6, 3)
    assert np.array_equal(overlay(tmp_path / "b.ovl"), want)
    assert r["classes"] == {str(c): int((want == c).sum()) for c in (3, 6)}
    header = tavrel.read_overlay(str(tmp_path / "b.ovl"))
    assert header["op"] == "bake" and header["params"] == {}
    assert sum(s[2] for s in header["nodes"]) == N


def _one_short(chunks):
    yield from chunks[:-1]
    yield chunks[-1][:-1]


def _one_beyond(chunks):
    yield from chunks
    yield chunks[-1][-1:]


@pytest.mark.parametrize("reading", [_one_short, _one_beyond], ids=["short", "beyond"])
def test_bake_of_points_unlike_the_header_is_refused(tmp_path, cloud, monkeypatch, capsys, reading):
    """A reader that ends before the header's count, or goes on past it, would leave classes
    unset or shift them: refused, said of the input without its counts."""
    import laspy

    from quorrin._bake import run_bake

    chunk_iterator = laspy.LasReader.chunk_iterator
    monkeypatch.setattr(laspy.LasReader, "chunk_iterator", lambda reader, size: reading(list(chunk_iterator(reader, size))))
    out = tmp_path / "b.ovl"
    assert run_bake(str(cloud), str(out), None, True, None, time.time()) == 1
    assert json.loads(capsys.readouterr().out) == {
        "ok": False, "error": "処理失敗: 「scene.copc.laz」を読めません（途中で切れているか、ヘッダの点数と中身が合いません）"}
    assert not out.exists() and not (tmp_path / "b.ovl.tmp").exists()


def test_a_failed_run_leaves_the_earlier_output_untouched(tmp_path, cloud):
    out = tmp_path / "o.ovl"
    out.write_bytes(b"earlier")
    bad = tmp_path / "bad.ovl"
    bad.write_bytes(b"XXXX")
    for env in ({}, {"LV_PROC_TILES": "0"}):
        cp = run(cloud, out, "dedup", "{}", "--overlay-out", "--overlay-in", bad, env=env)
        assert result(cp)["ok"] is False
    cp = run(cloud, out, "bake", "{}", "--overlay-out", "--overlay-in", bad)
    assert result(cp)["ok"] is False
    assert out.read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["bad.ovl", "o.ovl"]


def test_cancelled_run_leaves_nothing_but_the_registered_temporaries(tmp_path):
    """The program kills the tool's process group and removes out.tmp and out.tiles; the tool
    must leave nothing else, and the earlier output stays as it was."""
    cloud = write_copc(tmp_path / "big.copc.laz", scene(300_000, seed=9))
    out = tmp_path / "o.ovl"
    out.write_bytes(b"earlier")
    env = {**os.environ, "LV_PROC_VERBOSE": "1", "LV_PROC_TILE_POINTS": "1000"}
    child = subprocess.Popen([sys.executable, str(PROCESS_PY), str(cloud), str(out), "dedup", "{}", "--overlay-out"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        line = child.stderr.readline()
        assert line.startswith(b"[spill]"), line
        child.stderr.readline()
        assert (tmp_path / "o.ovl.tiles").is_dir()
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        child.stdout.close()
        child.stderr.close()
    for leftover in (tmp_path / "o.ovl.tmp", tmp_path / "o.ovl.tiles"):
        subprocess.run(["rm", "-rf", str(leftover)], check=True)
    assert sorted(os.listdir(tmp_path)) == ["big.copc.laz", "o.ovl"]
    assert out.read_bytes() == b"earlier"


def test_progress_only_when_verbose_is_exactly_one(tmp_path, cloud):
    for value, lines in (("1", True), ("true", False), ("2", False)):
        cp = run(cloud, tmp_path / "o.ovl", "dedup", "{}", "--overlay-out",
                 env={"LV_PROC_VERBOSE": value, **SMALL_TILES})
        assert ("[spill] TileGrid(" in cp.stderr) is lines
        assert ("[tile 1/" in cp.stderr) is lines


def test_non_ascii_output_path(tmp_path, cloud):
    out = tmp_path / "結果.copc.laz"
    r = result(run(cloud, out, "dedup", "{}"))
    assert r["ok"] and r["output"] == str(out) and out.exists()
    assert sorted(os.listdir(tmp_path)) == ["結果.copc.laz"]


# The launcher run with the move of a finished output onto its name replaced by the tool's
# own SIGKILL: a kill that lands while the whole output lies in its temporary, on any machine.
KILLED_BEFORE_THE_MOVE = """
import os, runpy, signal, sys
sys.path.insert(0, sys.argv[1])
import tavrel
tavrel.finalize_pdal_out_tmp = lambda *args: os.kill(os.getpid(), signal.SIGKILL)
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_killed_run_with_non_ascii_output_leaves_only_the_registered_temporaries(tmp_path):
    """A killed tool runs no clean-up: a Japanese output's unfinished COPC must lie where the
    program's cancel deletes it (out.tmp beside the output), never in the temporary folder."""
    cloud = write_copc(tmp_path / "big.copc.laz", scene(30_000, seed=9))
    out = tmp_path / "結果.copc.laz"
    out.write_bytes(b"earlier")
    scratch = tmp_path / "systmp"
    scratch.mkdir()
    tmp = tmp_path / "結果.copc.laz.tmp"
    child = subprocess.run([sys.executable, "-c", KILLED_BEFORE_THE_MOVE, str(ROOT / "modules"), str(PROCESS_PY),
                            str(cloud), str(out), "dedup", "{}"], capture_output=True, timeout=120,
                           env={**os.environ, "TMPDIR": str(scratch)})
    assert child.returncode == -signal.SIGKILL, f"the run ended otherwise: {child.stderr.decode()[-2000:]}"
    assert tmp.stat().st_size > 0
    assert list(scratch.iterdir()) == []
    for leftover in (tmp, tmp_path / "結果.copc.laz.tiles"):
        subprocess.run(["rm", "-rf", str(leftover)], check=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.copc.laz", "systmp", "結果.copc.laz"]
    assert out.read_bytes() == b"earlier"

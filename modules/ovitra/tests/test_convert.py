"""convert_copc.py end to end, as the program starts it: every sample, merges, an E57 with a
pose, both routes, damaged and hostile inputs, and a build killed midway. Outputs are read
back by laspy's COPC reader and the `copc` npm package (copc_check)."""
from __future__ import annotations

import json
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import laspy
import numpy as np
import pytest

import sample_data
from ovitra.tests.copc_check import ROOT, check_copc
from synthcloud import generate

LAUNCHER = ROOT / "resources" / "tools" / "convert_copc.py"
FOOT = "の点群はインポートできません。メートルの投影座標系へ変換してください。"
DEGREE = "度単位（地理座標系）の点群はインポートできません。"
# Samples in feet or degrees are refused by the validation; the others convert.
REFUSED = {"1_4_w_evlr.laz": FOOT, "autzen_geo_proj.las": FOOT, "autzen_trim.laz": FOOT,
           "file_with_both_wkt_and_geotiff_vlrs.las": FOOT, "test1_4.las": FOOT, "simple1_4.las": DEGREE}
SAMPLE_FILES = ("las/*.la[sz]", "e57/*.e57")


def run_tool(*args: str | Path, env: dict | None = None) -> tuple[dict, subprocess.CompletedProcess]:
    proc = subprocess.run([sys.executable, str(LAUNCHER), *map(str, args)], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, timeout=300)
    lines = [line for line in proc.stdout.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].isascii(), proc.stdout + proc.stderr
    return json.loads(lines[0]), proc


def class_histogram(*paths: str | Path) -> dict[str, int]:
    """Points per class code of the files together, as the result line gives them."""
    counts = np.zeros(256, dtype=np.int64)
    for path in paths:
        counts += np.bincount(np.asarray(laspy.read(str(path)).classification, dtype=np.uint8), minlength=256)
    return {str(code): int(counts[code]) for code in np.flatnonzero(counts)}


def leftovers(folder: Path, *keep: str) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


@pytest.mark.parametrize("sample", sample_data.each(*SAMPLE_FILES))
def test_every_sample(sample, tmp_path):
    out = tmp_path / "data.copc.laz"
    result, proc = run_tool(sample, out)
    if sample.name in REFUSED:
        assert result == {"ok": False, "error": result["error"]} and REFUSED[sample.name] in result["error"]
        assert proc.returncode == 1 and leftovers(tmp_path) == []
        return
    assert proc.returncode == 0 and result["ok"] is True
    assert list(result) == ["ok", "output", "points", "dropped_extra", "seconds", "classes"]
    assert result["output"] == str(out)
    assert result["points"] == check_copc(out, [sample])["header"]["pointCount"]
    assert result["classes"] == class_histogram(out) and list(result["classes"]) == sorted(result["classes"], key=int)
    assert leftovers(tmp_path) == ["data.copc.laz"]


@sample_data.needs("las/simple.las", "las/simple.laz", "las/simple_with_page.copc.laz")
@pytest.mark.parametrize("route", ["own", "stages"])
def test_merge_of_several_inputs(route, tmp_path):
    inputs = [sample_data.path(name) for name in ("las/simple.las", "las/simple.laz", "las/simple_with_page.copc.laz")]
    out = tmp_path / "data.copc.laz"
    result, _ = run_tool(*inputs, out, env={"LV_CONVERT_PDAL": "1" if route == "stages" else ""})
    assert result["ok"] is True and result["points"] == 3 * 1065
    assert list(result) == ["ok", "output", "points", *(["dropped_extra"] if route == "own" else []), "seconds", "classes"]
    assert result["classes"] == class_histogram(*inputs) == class_histogram(out)
    check_copc(out, inputs)
    header = laspy.open(str(out)).header
    assert tuple(header.scales) == (0.001, 0.001, 0.001)
    # Offsets near the data: a UTM-sized northing fits the millimetre integers.
    assert abs(header.offsets[1] - header.mins[1]) < 2**31 * 0.001


def test_far_northing_merge_on_the_stage_route(tmp_path):
    """Several inputs at UTM northings (about 4,000 km): an offset of 0 at millimetres would overflow."""
    paths = []
    for i in range(2):
        las = laspy.LasData(laspy.LasHeader(point_format=6, version="1.4"))
        las.header.offsets = [500000.0, 4000000.0, 0.0]
        las.x = np.array([500000.0 + i, 500010.0 + i])
        las.y = np.array([4000000.0, 4000010.0])
        las.z = np.array([1.0, 2.0])
        paths.append(tmp_path / f"n{i}.las")
        las.write(str(paths[-1]))
    out = tmp_path / "data.copc.laz"
    result, _ = run_tool(*paths, out, env={"LV_CONVERT_PDAL": "1"})
    assert result["ok"] is True
    check_copc(out, paths)


@sample_data.needs("e57/translationWithoutRotation.e57", "e57/testWithNormals.e57")
def test_e57_with_a_pose_and_a_las_merged(tmp_path):
    inputs = [sample_data.path("e57/translationWithoutRotation.e57"), sample_data.path("e57/testWithNormals.e57")]
    out = tmp_path / "data.copc.laz"
    result, _ = run_tool(*inputs, out)
    assert result["ok"] is True
    check_copc(out, inputs)


def corrupt_laz(path: Path) -> None:
    data = bytearray(sample_data.path("las/simple.laz").read_bytes())
    (offset,) = struct.unpack_from("<I", data, 96)
    data[offset + 508: offset + 2508] = b"\xff" * 2000
    path.write_bytes(bytes(data))


def broken_e57(path: Path) -> None:
    data = bytearray(sample_data.path("e57/pumpAVisualReferenceImage.e57").read_bytes())
    data[100 * 1024: 100 * 1024 + 64] = bytes(64)
    path.write_bytes(bytes(data))


def write_points(path: Path, fmt: int) -> None:
    las = laspy.LasData(laspy.LasHeader(point_format=fmt, version="1.4"))
    las.x = las.y = las.z = np.zeros(2)
    las.write(str(path))


BAD = {
    "truncated LAS": pytest.param("t.las", lambda p: p.write_bytes(sample_data.path("las/simple.las").read_bytes()[:20000]),
                                  "壊れているか途中で切れています", marks=sample_data.needs("las/simple.las")),
    "truncated LAZ": pytest.param("t.laz", lambda p: p.write_bytes(sample_data.path("las/simple.laz").read_bytes()[:9000]),
                                  "壊れているか途中で切れています", marks=sample_data.needs("las/simple.laz")),
    "LAZ with a corrupt chunk": pytest.param("c.laz", corrupt_laz, "壊れている", marks=sample_data.needs("las/simple.laz")),
    "E57 with a broken page": pytest.param("b.e57", broken_e57, "壊れているか途中で切れています",
                                           marks=sample_data.needs("e57/pumpAVisualReferenceImage.e57")),
    "empty file": ("e.las", lambda p: p.write_bytes(b""), "読み込み失敗"),
    "directory": ("d.las", lambda p: p.mkdir(), "通常のファイルではありません"),
    "FIFO": ("f.las", lambda p: os.mkfifo(p), "通常のファイルではありません"),
    "point format 9 (waveforms)": ("w.las", lambda p: write_points(p, 9), "点形式 9 は取り込めません"),
    "file without points": ("n.las", lambda p: laspy.LasData(laspy.LasHeader(point_format=6, version="1.4")).write(str(p)),
                            "点が1つもないため取り込めません"),
}


@pytest.mark.parametrize("name, make, message", BAD.values(), ids=BAD.keys())
def test_bad_input_ends_in_one_error_line(name, make, message, tmp_path):
    src = tmp_path / "in" / name
    src.parent.mkdir()
    make(src)
    folder = tmp_path / "out"
    folder.mkdir()
    result, proc = run_tool(src, folder / "data.copc.laz")
    assert proc.returncode == 1 and result["ok"] is False and message in result["error"]
    assert leftovers(folder) == []


def test_failed_build_keeps_an_earlier_output(tmp_path):
    out = tmp_path / "data.copc.laz"
    out.write_bytes(b"earlier")
    # Too far apart by their headers: the build reads their points before it refuses them.
    paths = []
    for i, x in enumerate([0.0, 5_000_000.0]):
        las = laspy.LasData(laspy.LasHeader(point_format=6, version="1.4"))
        las.header.offsets = [x, 0.0, 0.0]
        las.x, las.y, las.z = np.array([x, x + 1.0]), np.zeros(2), np.zeros(2)
        paths.append(tmp_path / f"{i}.las")
        las.write(str(paths[-1]))
    result, _ = run_tool(*paths, out)
    assert result["error"].startswith("0.las, 1.las: X 座標が ")
    assert out.read_bytes() == b"earlier" and leftovers(tmp_path, "0.las", "1.las") == ["data.copc.laz"]


def test_kill_midway_leaves_only_what_cancel_removes(tmp_path):
    src = tmp_path / "big.laz"
    generate(src, 300_000, seed=5)
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "data.copc.laz"
    out.write_bytes(b"earlier")
    proc = subprocess.Popen([sys.executable, str(LAUNCHER), str(src), str(out)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True,
                            env={**os.environ, "LV_TILE_POINTS": "5000"})
    for line in proc.stderr:
        if line.startswith("  区画 2/"):
            break
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    time.sleep(0.1)
    assert out.read_bytes() == b"earlier"
    # Everything the run wrote lies in data.copc.laz.tmp, the one path a cancel deletes.
    assert leftovers(folder) == ["data.copc.laz", "data.copc.laz.tmp"]
    assert proc.stdout.read() == ""


def test_open_file_limit_is_raised_to_the_hard_one():
    code = ("import resource, ovitra._convert as c; soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE); "
            "resource.setrlimit(resource.RLIMIT_NOFILE, (min(64, hard), hard)); c._raise_open_file_limit(); "
            "print(resource.getrlimit(resource.RLIMIT_NOFILE) == (hard, hard))")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "True\n"


def test_the_watching_process_starts_its_child_without_loading_the_work():
    # Whatever the watching process loads is waited for before its child starts loading the same.
    code = ("import sys, ovitra; ovitra.run_guarded; "
            "print(sorted({'numpy', 'laspy', 'pointstages', 'ovitra._convert'} & set(sys.modules)))")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "[]\n"


@pytest.mark.parametrize("args, named", [
    (["/in/a.las", "/in/b.laz", "/out/data.copc.laz"], "a.las, b.laz"),
    (["--check", "/in/a.las", "/in/b.laz"], "a.las, b.laz"),
    (["--check-copy", "/in/Scan.copc.laz", "/cache/copc-0/data.copc.laz"], "Scan.copc.laz"),
], ids=["conversion", "check", "copy check"])
def test_a_crashed_child_is_told_naming_the_users_files(args, named, monkeypatch, capsys):
    from ovitra import _guard

    monkeypatch.setattr(_guard.subprocess, "run", lambda *a, **k: subprocess.CompletedProcess(a, -signal.SIGSEGV))
    assert _guard.run_guarded(args) == 1
    assert json.loads(capsys.readouterr().out) == {"ok": False, "error": _guard.CRASH.format(named, "SIGSEGV")}


@pytest.mark.parametrize("said_before, memory", [(b"memory allocation of 264 bytes failed\n", True), (b"", False)],
                         ids=["after-a-refused-allocation", "without-a-word"])
def test_an_aborted_child_is_memory_only_where_it_said_an_allocation_failed(monkeypatch, capsys, said_before, memory):
    """Rust's answer to an allocation the system refuses (an address-space limit) is an abort, after its words."""
    import failure_texts
    from ovitra import _guard

    def aborted(*a, **k):
        os.write(k["stderr"], said_before)
        return subprocess.CompletedProcess(a, -signal.SIGABRT)

    monkeypatch.setattr(_guard.subprocess, "run", aborted)
    assert _guard.run_guarded(["/in/a.las", "/out/data.copc.laz"]) == 1
    said = json.loads(capsys.readouterr().out)["error"]
    assert said == (failure_texts.describe(MemoryError(), failure_texts.ToolFiles()) if memory
                    else _guard.CRASH.format("a.las", "SIGABRT"))


def test_every_public_name_is_found_where_the_package_says():
    import ovitra

    for name in ovitra.__all__:
        assert getattr(ovitra, name) is not None
    with pytest.raises(AttributeError):
        ovitra.no_such_name


STANDING = {
    "a folder of the user's": lambda p: (p.mkdir(), (p / "keep.txt").write_text("mine")),
    "a file": lambda p: p.write_text("mine"),
    "a link to a folder": lambda p: (p.parent.joinpath("elsewhere").mkdir(), os.symlink(p.parent / "elsewhere", p)),
}


@sample_data.needs("las/simple.las")
@pytest.mark.parametrize("route", ["own", "stages"])
@pytest.mark.parametrize("make", STANDING.values(), ids=STANDING.keys())
def test_whatever_stands_at_the_staging_name_is_refused_and_kept(route, make, tmp_path):
    """The conversion once deleted whatever stood at "<out>.tmp", a whole folder included."""
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "data.copc.laz"
    make(folder / "data.copc.laz.tmp")
    before = sorted((p.relative_to(tmp_path), p.is_symlink()) for p in tmp_path.rglob("*"))
    result, proc = run_tool(sample_data.path("las/simple.las"), out, env={"LV_CONVERT_PDAL": "1" if route == "stages" else ""})
    assert proc.returncode == 1 and "作業用の data.copc.laz.tmp が既にあります" in result["error"]
    assert sorted((p.relative_to(tmp_path), p.is_symlink()) for p in tmp_path.rglob("*")) == before


def test_basename_follows_the_platform_like_the_export_tool():
    import dastrel
    import ovitra

    assert ovitra.basename("x\\y.las") == dastrel.basename("x\\y.las") == "x\\y.las"
    assert ovitra.basename("/a/b/c.laz") == "c.laz"

"""The check says what the import will do, through the program itself: each case goes through
lumivex-cmd's run_import_check, run_import and (one input) run_batch_import with the real
launcher. A refusal is the same words in all three; an import holds every input point once,
each inside its node's cube, read back by laspy's COPC reader and the `copc` npm package."""
from __future__ import annotations

import json
import os
import struct
import subprocess
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import laspy
import numpy as np
import pytest

import sample_data
from ovitra.tests.copc_check import ROOT, check_copc, input_xyz
from ovitra.tests.point_files import cloud, copc, e57, las, unrounded, with_header_bounds

CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")


def command(name: str, args: dict, cache: Path) -> tuple[bool, object]:
    """(succeeded, reply or error text) of one command."""
    proc = subprocess.run([str(CLI), name, json.dumps(args)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "XDG_CACHE_HOME": str(cache)})
    if proc.returncode:
        return False, proc.stderr.strip()
    return True, json.loads(proc.stdout)


@dataclass
class Case:
    make: Callable[[Path], list[Path]]
    errors: list[str] = field(default_factory=list)  # the check's errors, exactly
    warnings: list[str] = field(default_factory=list)  # a part of each of the check's warnings, in order
    imported: list[int] | None = None  # positions of the inputs whose points the project holds
    copied: bool = False  # the one input is the project's COPC file byte for byte


def _classes(folder: Path) -> list[Path]:
    codes = np.r_[np.full(539, 64), np.full(7, 65), np.full(454, 2)].astype(np.uint8)
    return [las(folder / "user.las", cloud(1000, 1), classes=codes)]


def _lying_bounds(folder: Path) -> list[Path]:
    path = las(folder / "simple1_3.las", cloud(1000, 2))
    return [with_header_bounds(path, (10.0, 10.0, 10.0), (50.0, 50.0, 50.0))]


def _far_and_unrounded(folder: Path) -> list[Path]:
    """Two sites 300 km apart at steps of 1 cm and 1 mm, their headers giving the bounds of
    the points before they were rounded; the far site's easternmost point rounds 4 mm east."""
    near = cloud(3000, 3, side=400.0)
    far = cloud(3000, 4, low=(300_000.0, 200_000.0, 0.0), side=400.0)
    far[np.argmax(far[:, 0]), 0] = np.floor(far[:, 0].max() * 100) / 100 + 0.006
    return [unrounded(folder / "site_a.las", near, 0.001, (0.0, 0.0, 0.0)),
            unrounded(folder / "site_b.las", far, 0.01, (300_000.0, 200_000.0, 0.0))]


REBUILT = "階層の節の立方体の外にある点があります。このファイルはそのままコピーせず、点から作り直して取り込みます。"
WITH_OTHERS = "階層の節の立方体の外にある点があります。ほかのファイルと同じく、点から変換して取り込みます。"
BOUNDS = "ヘッダーに書かれた範囲が点の範囲と合いません。範囲は点から求めて取り込みます。"


def _near_zero_e57_with_utm(folder: Path) -> list[Path]:
    return [las(folder / "utm.las", cloud(500, 5, low=(500_000.0, 5_000_000.0, 0.0)), offsets=(500_000.0, 5_000_000.0, 0.0)),
            e57(folder / "scan.e57", cloud(500, 6))]


def _dense_e57(folder: Path) -> list[Path]:
    """A 15 cm object scanned densely, in doubles: millimetres would merge its points."""
    return [e57(folder / "bunny.e57", cloud(30000, 7, side=0.15))]


CASES = {
    "classes 64 and 65 of the user's own": Case(
        _classes, warnings=["user.las: 分類 64 の点が 539 点、分類 65 の点が 7 点あります。本アプリでは分類 64 を削除した点・"
                            "分類 65 を重複点として扱うため、これらの点は書き出しで「削除・重複点も保持」を選ばない限り除外されます。"],
        imported=[0]),
    "point format 10": Case(lambda d: [las(d / "fullwave.las", cloud(10, 8), fmt=10)],
                            errors=["fullwave.las: 点形式 10 は取り込めません（0〜8 のみ）"]),
    "header bounds that miss the points": Case(
        _lying_bounds, warnings=["simple1_3.las: ヘッダーに書かれた範囲が点の範囲と合いません。範囲は点から求めて取り込みます。"],
        imported=[0]),
    "header bounds far wider than the points": Case(
        lambda d: [with_header_bounds(las(d / "wide.las", cloud(1000, 12)), (-1e9,) * 3, (1e9,) * 3)],
        warnings=["wide.las: ヘッダーに書かれた範囲が点の範囲と合いません。範囲は点から求めて取り込みます。"], imported=[0]),
    "a LAS without points": Case(lambda d: [las(d / "none.las", np.empty((0, 3)))],
                                 errors=["none.las: 点が1つもないため取り込めません。"]),
    "an E57 without points": Case(lambda d: [e57(d / "empty.e57", np.empty((0, 3)))],
                                  errors=["empty.e57: 点が1つもないため取り込めません。"]),
    "inputs that together do not fit 32 bits": Case(
        _near_zero_e57_with_utm, errors=["utm.las, scan.e57: Y 座標が 0.057 ～ 5000099.701 に広がり、出力の座標（0.001 刻み）の"
                                         " 32 ビット整数に収まりません。離れすぎたファイルは一緒に取り込めません。"],
        warnings=["E57 は座標系（CRS）を持たないため"]),
    "a LAS merged with an empty E57": Case(
        lambda d: [las(d / "site.las", cloud(800, 9, low=(600_000.0, 5_000_000.0, 0.0)), offsets=(600_000.0, 5_000_000.0, 0.0)),
                   e57(d / "empty.e57", np.empty((0, 3)))],
        warnings=["empty.e57: 点が1つもないため、このファイルは取り込みに含めません。", "E57 は座標系（CRS）を持たないため"],
        imported=[0]),
    "merged sites of different steps, far apart, headers before rounding": Case(
        _far_and_unrounded, warnings=["site_a.las, site_b.las が他のファイルから大きく離れています"], imported=[0, 1]),
    "a dense E57 scan in doubles": Case(_dense_e57, imported=[0]),
    "the same file twice": Case(lambda d: [las(d / "twice.las", cloud(300, 10))] * 2,
                                warnings=["twice.las: 同じファイルが2回以上選ばれています。"], imported=[0, 1]),
    "a file cut short": Case(lambda d: [_cut(las(d / "cut.las", cloud(300, 11)))],
                             errors=["cut.las: ファイルが壊れているか途中で切れています（点データを読めません）。"]),
    "a COPC file whose points fit its nodes and header": Case(lambda d: [copc(d / "sound.copc.laz")], imported=[0],
                                                              copied=True),
    "a COPC point outside its node's cube, inside the header box": Case(
        lambda d: [copc(d / "node.copc.laz", stray=(75.0, 75.0, 75.0))], warnings=[f"node.copc.laz: {REBUILT}"],
        imported=[0]),
    "a COPC point outside its node's cube, beside another input": Case(
        lambda d: [copc(d / "node.copc.laz", stray=(75.0, 75.0, 75.0)), las(d / "beside.las", cloud(500, 14))],
        warnings=[f"node.copc.laz: {WITH_OTHERS}"], imported=[0, 1]),
    "COPC points outside the header box, inside their nodes' cubes": Case(
        lambda d: [copc(d / "box.copc.laz", header_box=(0.0, 90.0))], warnings=[f"box.copc.laz: {BOUNDS}"], imported=[0]),
    "a COPC point 2,000 km outside its node's cube and the header box": Case(
        lambda d: [copc(d / "far.copc.laz", stray=(2_000_000.0, 25.0, 25.0), header_box=(0.0, 100.0))],
        warnings=[f"far.copc.laz: {BOUNDS}"], imported=[0]),
    "a COPC point beyond what the output's integers hold": Case(
        lambda d: [copc(d / "edge.copc.laz", stray=(21_474_836.47, 25.0, 25.0))],
        errors=["edge.copc.laz: X 座標が 0.470 ～ 21474836.490 に広がり、出力の座標（0.01 刻み）の 32 ビット整数に収まりません。"
                "離れすぎたファイルは一緒に取り込めません。"], warnings=[f"edge.copc.laz: {REBUILT}"]),
    "a z step below zero": Case(lambda d: [_z_step_negated(las(d / "flipped.las", cloud(300, 13)))],
                                errors=["flipped.las: ファイルが壊れています（z の縮尺が正の数ではありません）。"],
                                warnings=["flipped.las: ヘッダーに書かれた範囲が点の範囲と合いません。"]),
}


def _cut(path: Path) -> Path:
    path.write_bytes(path.read_bytes()[:-100])
    return path


def _z_step_negated(path: Path) -> Path:
    """The file with its z scale (a double at byte 147) negated, as one flipped bit leaves it."""
    data = bytearray(path.read_bytes())
    struct.pack_into("<d", data, 147, -struct.unpack_from("<d", data, 147)[0])
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_the_check_says_what_the_import_does(case: Case, tmp_path: Path) -> None:
    folder = tmp_path / "in"
    folder.mkdir()
    inputs = case.make(folder)
    paths = [str(p) for p in inputs]
    cache = tmp_path / "cache"

    done, check = command("run_import_check", {"inputs": paths}, cache)
    assert done and check["errors"] == case.errors and check["ok"] is (not case.errors)
    assert len(check["warnings"]) == len(case.warnings), check["warnings"]
    assert all(part in text for part, text in zip(case.warnings, check["warnings"])), check["warnings"]

    project = tmp_path / "p.pcproj"
    done, imported = command("run_import", {"inputs": paths, "projectPath": str(project)}, cache)
    if case.errors:
        assert (done, imported) == (False, " / ".join(case.errors)) and not project.exists()
    else:
        assert done and imported["points"] == check["total_points"]
        check_copc(imported["copc"], [inputs[i] for i in case.imported])
        # A copy has no class counts: no tool counted them.
        assert (imported["classes"] is None) is case.copied
        if case.copied:
            assert Path(imported["copc"]).read_bytes() == inputs[0].read_bytes()
    if len(inputs) == 1:
        batch = tmp_path / "b.pcproj"
        done, reply = command("run_batch_import", {"input": paths[0], "projectPath": str(batch)}, cache)
        if case.errors:
            assert (done, reply) == (False, " / ".join(case.errors)) and not batch.exists()
        else:
            assert done and reply["warnings"] == check["warnings"] and reply["points"] == check["total_points"]
            assert (reply["classes"] is None) is case.copied


def test_a_dense_e57_scan_keeps_its_points_apart(tmp_path: Path) -> None:
    src = _dense_e57(tmp_path)[0]
    done, imported = command("run_import", {"inputs": [str(src)], "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "c")
    assert done
    with laspy.CopcReader.open(imported["copc"]) as reader:
        points = reader.query()
    stored = np.column_stack([np.asarray(points.X), np.asarray(points.Y), np.asarray(points.Z)])
    assert len(np.unique(stored, axis=0)) == len(np.unique(input_xyz(src), axis=0)) == 30000


def _copc_with(change: Callable[[bytearray, dict], None]) -> Callable[[Path], Path]:
    """The COPC sample with one field changed (layout gives its hierarchy's place)."""
    def make(folder: Path) -> Path:
        import heskin

        sample = sample_data.path("las/simple.copc.laz")
        data = bytearray(sample.read_bytes())
        change(data, heskin.read_layout(str(sample)))
        path = folder / "scan.copc.laz"
        path.write_bytes(bytes(data))
        return path
    return make


def _entry(data: bytearray, layout: dict, key: tuple[int, int, int, int]) -> int:
    """Where the hierarchy entry of `key` lies in the file (the sample has one page)."""
    offset, size = struct.unpack_from("<QQ", layout["copc_info"], 40)
    keys = [struct.unpack_from("<4i", data, at) for at in range(offset, offset + size, 32)]
    return offset + 32 * keys.index(key)


def _put(at: int, fmt: str, value: object) -> Callable[[Path], Path]:
    return _copc_with(lambda d, _: struct.pack_into(fmt, d, at, value))


COPC_FAULTS = {
    "point count forged to 2^40": (_put(247, "<Q", 2**40), "ヘッダーの点数が階層の点数の合計と合いません"),
    "node count 2^31 - 1": (_copc_with(lambda d, lay: struct.pack_into("<i", d, _entry(d, lay, (1, 0, 0, 0)) + 28, 2**31 - 1)),
                            "階層に、一度に読み込める数より多くの点を持つ節があります"),
    "node count negative": (_copc_with(lambda d, lay: struct.pack_into("<i", d, _entry(d, lay, (1, 0, 0, 0)) + 28, -2)),
                            "階層に、点数が正しくない節があります"),
    "data offset past the end": (_copc_with(lambda d, lay: struct.pack_into("<Q", d, _entry(d, lay, (1, 0, 0, 0)) + 16, len(d))),
                                 "階層に、ファイルの点データの外を指す節があります"),
    "first EVLR past the end": (_put(235, "<Q", 10**9), "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）"),
    "scale 0": (_put(131, "<d", 0.0), "x の縮尺が正の数ではありません"),
    "scale NaN": (_put(139, "<d", float("nan")), "y の縮尺が正の数ではありません"),
    "scale infinite": (_put(147, "<d", float("inf")), "z の縮尺が正の数ではありません"),
    "point format 3": (_copc_with(lambda d, _: d.__setitem__(104, 0x80 | 3)), "COPC で使えない点レコード形式です: 3"),
    "point format 3 without the LAZ bit": (_copc_with(lambda d, _: d.__setitem__(104, 3)), "COPC で使えない点レコード形式です: 3"),
    "points not compressed": (_copc_with(lambda d, _: d.__setitem__(104, 6)), "点データが LAZ で圧縮されていません"),
    "VLRs past the points": (_put(100, "<I", 1000), "ファイルが壊れています（VLR が点データの位置を越えています）"),
    "LAZ record of another record length": (_put(375 + 54 + 160 + 54 + 36, "<H", 34),
                                            "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"),
    "a VLR name that is no text": (_put(375 + 54 + 160 + 2 + 3, "B", 0xFF), "ファイルが壊れています（VLR の名前が読めません）"),
    "copc record's user id with a byte past its padding": (_put(375 + 2 + 8, "B", ord("x")),
                                                           "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"),
}


@sample_data.needs("las/simple.copc.laz")
@pytest.mark.parametrize("make, fault", COPC_FAULTS.values(), ids=COPC_FAULTS.keys())
def test_a_damaged_copc_is_refused_by_check_copy_and_batch_for_one_reason(make, fault: str, tmp_path: Path) -> None:
    """A single COPC input is copied, not converted: the check and the copy hold it to what the
    page and the tools can open, name the file and give the same reason."""
    path = str(make(tmp_path))
    done, check = command("run_import_check", {"inputs": [path]}, tmp_path / "c")
    assert done and check["ok"] is False and len(check["errors"]) == 1, check
    head = "scan.copc.laz: 読み込み失敗: "
    assert check["errors"][0].startswith(head) and fault in check["errors"][0], check["errors"]
    reason = check["errors"][0][len(head):]
    done, error = command("run_import", {"inputs": [path], "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "c")
    assert (done, error) == (False, f"コピー失敗: scan.copc.laz: {reason}")
    done, error = command("run_batch_import", {"input": path, "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "c")
    assert (done, error) == (False, check["errors"][0])
    assert not (tmp_path / "p.pcproj").exists()

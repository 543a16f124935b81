"""The validation texts of an import, as one table: each case gives inputs and the exact
errors and warnings, number formats included."""
from __future__ import annotations

import json
import struct
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import brandel
import ovitra
import sample_data
from ovitra import _validate
from ovitra.tests.point_files import copc

GIB = 1 << 30
DEGREE = "度単位（地理座標系）の点群はインポートできません。投影座標系（メートル）へ変換してください。"
MIXED = "座標系（CRS）が異なるファイルが混ざっています。同じ座標系のファイルだけを選んでください。"
RGB = "色（RGB）を持つファイルと持たないファイルが混在しています。色が一部欠けることがあります。"
E57 = ("E57 は座標系（CRS）を持たないため、複数ファイルをマージすると位置が合わないことがあります"
       "（各スキャンの原点が別々の場合）。重なりを必ず確認してください。")
GAP = " が他のファイルから大きく離れています（別現場の可能性）。このままマージすると離れた点群になります。"
SKIPPED = ": 点が1つもないため、このファイルは取り込みに含めません。"
TOO_WIDE = ("a.las, b.las: X 座標が -0.011 ～ 5000010.011 に広がり、出力の座標（0.001 刻み）の 32 ビット整数に収まりません。"
            "離れすぎたファイルは一緒に取り込めません。")
BOUNDS = ": ヘッダーに書かれた範囲が点の範囲と合いません。範囲は点から求めて取り込みます。（続行は可能です）"
REBUILT = ": 階層の節の立方体の外にある点があります。このファイルはそのままコピーせず、点から作り直して取り込みます。（続行は可能です）"
WITH_OTHERS = ": 階層の節の立方体の外にある点があります。ほかのファイルと同じく、点から変換して取り込みます。（続行は可能です）"
TWICE = ": 同じファイルが2回以上選ばれています。このまま取り込むと、その点がすべて重なって入ります。"


def reserved(text: str, meaning: str) -> str:
    return (f"a.las: {text}あります。本アプリでは{meaning}として扱うため、これらの点は書き出しで"
            "「削除・重複点も保持」を選ばない限り除外されます。（続行は可能です）")


def info(name: str, facts: dict[str, Any] | None = None, header: dict[str, Any] | None = None,
         **over: Any) -> dict[str, Any]:
    """The record of an input; `facts` overrides its surveyed brandel.InputFacts, `header`
    those its header states (by default the same bounds)."""
    record = {"path": name, "name": name, "points": 10, "srs": "+proj=utm +zone=54", "raw_srs": "", "bounds":
              {"minx": 0.0, "maxx": 10.0, "miny": 0.0, "maxy": 10.0}, "rgb": True, "degree": False, "foot": False,
              "unit": "metre", "crs_vlr": True, "e57": False, "extra_dims": [], "file_id": (0, name)}
    record.update(over)
    b = record["bounds"]
    stated = {"name": name, "points": record["points"], "pdrf": 6, "scales": (0.01,) * 3, "offsets": (0.0,) * 3,
              "mins": (b["minx"], b["miny"], 0.0), "maxs": (b["maxx"], b["maxy"], 1.0), "gps_adjusted": None,
              "surveyed": True}
    record["facts"] = brandel.InputFacts(**{**stated, **(facts or {})})
    record["stated"] = brandel.InputFacts(**{**stated, "surveyed": False, **(header or {})})
    return record


def far(name: str, dx: float, **over: Any) -> dict[str, Any]:
    return info(name, bounds={"minx": dx, "maxx": dx + 10.0, "miny": 0.0, "maxy": 10.0}, **over)


def nocrs(text: str) -> str:
    return (f"座標系（CRS）が記録されていないファイルが混ざっています（{text}）。"
            "本アプリは座標変換を行わないため、座標系が違うと位置が合いません。重なりを必ず確認してください。")


def disk(need: str, free: str) -> str:
    return (f"取り込みには一時ファイルを含めて約 {need} GB の空き容量が必要ですが、保存先の空きは約 {free} GB です。"
            "容量不足で失敗することがあります。（続行は可能です）")


def dropped(names: str) -> str:
    return (f"このデータには、他のアプリの独自形式の属性（{names}）が含まれています。本アプリは標準の LAS 形式のみを扱うため、"
            "これらの独自情報はインポート時に除外します。座標・色・反射強度・分類は保持されます。")


def memory(total: str, need: str, phys: str, strong: bool) -> str:
    tail = "この規模ではメモリが尽きて失敗する可能性が高いです。" if strong else "メモリが尽きると途中で失敗することもあります。"
    return (f"点数が多く（合計 {total} 点）、変換に約 {need} GB のメモリが必要と見込まれますが、この PC の空きメモリは約 {phys} GB です。"
            f"不足分はディスク（仮想メモリ）で肩代わりされるため、完了までに非常に長い時間（数十分以上）がかかることがあります。{tail}（続行は可能です）")


CASES = {
    "degrees": ([info("a.las", degree=True)], {}, [f"a.las: {DEGREE}"], []),
    "degrees and feet give the degree error only": ([info("a.las", degree=True, foot=True)], {}, [f"a.las: {DEGREE}"], []),
    "feet": ([info("f.laz", foot=True, unit="US survey foot")], {},
             ["f.laz: 単位がフィート（US survey foot）の点群はインポートできません。メートルの投影座標系へ変換してください。"], []),
    "mixed systems and one without": ([info("a.las"), info("b.las", srs="+proj=utm +zone=53"), info("c.las", srs="", crs_vlr=False)],
                                      {}, [MIXED], [nocrs("c.las")]),
    "all without a system": ([info("a.las", srs="", crs_vlr=False), info("b.las", srs="", crs_vlr=False)], {}, [], []),
    "unreadable system, named twice": ([info("a.las", srs=""), info("b.las")], {},
                                       [], ["座標系の情報が入っていますが、読み取れませんでした（a.las）。このまま取り込むと座標系が失われます。"
                                            "座標値そのものは変わりません。（続行は可能です）", nocrs("a.las")]),
    "disk short, 2.5 GB free is written 2": ([info("a.las", points=100_000_000)], {"free": 5 * GIB // 2},
                                             [], [disk("4", "2")]),
    "disk just enough": ([info("a.las", points=1000)], {"free": 45000}, [], []),
    "E57 points count twice (their LAS copy beside the tiles)": (
        [info("s.e57", points=1000, srs="", crs_vlr=False, e57=True)], {"free": 89999}, [], [disk("0", "0")]),
    "E57 disk just enough": ([info("s.e57", points=1000, srs="", crs_vlr=False, e57=True)], {"free": 90000}, [], []),
    "memory, milder ending": ([info("a.las", points=100_000_000)], {"pdal": True, "mem": (3 * GIB // 2, 10 * GIB)},
                              [], [memory("100,000,000", "11", "2", strong=False)]),
    "memory, stronger ending": ([info("a.las", points=1_234_567_890)], {"pdal": True, "mem": (GIB, GIB)},
                                [], [memory("1,234,567,890", "138", "1", strong=True)]),
    "memory equal to need": ([info("a.las", points=GIB // 120 * 1)], {"pdal": True, "mem": (GIB // 120 * 120, 0)}, [], []),
    "mixed colour": ([info("a.las"), info("b.las", rgb=False)], {}, [], [RGB]),
    "dropped extra dimensions": ([info("a.las", extra_dims=["a", "b"]), info("b.las", extra_dims=["b", "c", "C"])], {}, [],
                                 [dropped("a, b, c, C")]),
    "a single COPC input keeps its extra dimensions": ([info("a.copc.laz", extra_dims=["a"])], {}, [], []),
    # A COPC file whose points its nodes do not hold is built anew, as any other input is.
    "a COPC file whose points leave their nodes' cubes": ([info("a.copc.laz", facts={"nodes_hold": False}, extra_dims=["a"])],
                                                          {}, [], [f"a.copc.laz{REBUILT}", dropped("a")]),
    # Several inputs are converted whatever they are: no copy is given up.
    "a stray COPC file beside a LAS file": ([info("a.copc.laz", facts={"nodes_hold": False}), info("b.las")], {}, [],
                                            [f"a.copc.laz{WITH_OTHERS}"]),
    "a stray COPC file beside a sound one": ([info("a.copc.laz"), info("b.copc.laz", facts={"nodes_hold": False})], {}, [],
                                             [f"b.copc.laz{WITH_OTHERS}"]),
    "a COPC file whose header bounds and nodes do not hold its points: the header's sentence": (
        [info("a.copc.laz", facts={"header_holds": False, "nodes_hold": False})], {}, [], [f"a.copc.laz{BOUNDS}"]),
    "a COPC file built anew, its header stretching the frame": (
        [info("a.copc.laz", facts={"nodes_hold": False}, header={"mins": (-1e9,) * 3, "maxs": (1e9,) * 3})], {}, [],
        [f"a.copc.laz{BOUNDS}"]),
    "far apart: both named": ([info("a.las"), far("b.las", 1000.0)], {}, [], [f"a.las, b.las{GAP}"]),
    "two side by side and one far": ([info("a.las"), far("b.las", 10.0), far("c.las", 5000.0)], {}, [], [f"c.las{GAP}"]),
    "exactly three diagonals apart is not far": ([info("a.las"), far("b.las", 3 * 200**0.5)], {}, [], []),
    "E57 among several: no gap test": ([info("a.las"), far("s.e57", 9000.0, srs="", crs_vlr=False, e57=True)], {}, [], [E57]),
    "a single E57": ([info("s.e57", srs="", crs_vlr=False, e57=True)], {}, [], []),
    # What the build refuses, the validation refuses with the same words.
    "a point format the output cannot carry": ([info("w.laz", facts={"pdrf": 10})], {}, ["w.laz: 点形式 10 は取り込めません（0〜8 のみ）"], []),
    "no points at all": ([info("e.las", points=0), info("s.e57", points=0, srs="", crs_vlr=False, e57=True)], {},
                         ["e.las, s.e57: 点が1つもないため取り込めません。"], [E57]),
    "one input without points is left out": ([info("a.las"), info("s.e57", points=0, srs="", crs_vlr=False, e57=True)], {},
                                             [], [f"s.e57{SKIPPED}", E57]),
    "an input without points is not far from the others": ([info("a.las"), far("e.las", 9000.0, points=0)], {}, [],
                                                           [f"e.las{SKIPPED}"]),
    "too far apart, by their points": ([info("a.las"), far("b.las", 5_000_000.0)], {}, [TOO_WIDE], [f"a.las, b.las{GAP}"]),
    # By their headers alone the build judges, once it has read the points.
    "too far apart, by their headers": ([info("a.las", facts={"surveyed": False}), far("b.las", 5_000_000.0, facts={"surveyed": False})],
                                        {}, [], [f"a.las, b.las{GAP}"]),
    "header bounds that do not hold the points": ([info("a.las", facts={"header_holds": False})], {}, [], [f"a.las{BOUNDS}"]),
    "header bounds far wider than the points": ([info("a.las", header={"mins": (-1e9,) * 3, "maxs": (1e9,) * 3})], {}, [],
                                               [f"a.las{BOUNDS}"]),
    "header bounds wider, but within what the output holds": (
        [info("a.las", header={"mins": (-1e5, 0.0, 0.0), "maxs": (1e5, 10.0, 1.0)})], {}, [], []),
    "merged, one header stretching the frame": (
        [info("a.las"), info("b.las", header={"maxs": (5e6, 10.0, 1.0)})], {}, [], [f"b.las{BOUNDS}"]),
    "a copied COPC file is taken as it is": (
        [info("a.copc.laz", header={"mins": (-1e9,) * 3, "maxs": (1e9,) * 3})], {}, [], []),
    "class 64": ([info("a.las", facts={"classes": {64: 539, 65: 0}})], {}, [],
                 [reserved("分類 64 の点が 539 点", "分類 64 を削除した点")]),
    "classes 64 and 65": ([info("a.las", facts={"classes": {64: 1, 65: 1234}})], {}, [],
                          [reserved("分類 64 の点が 1 点、分類 65 の点が 1,234 点", "分類 64 を削除した点・分類 65 を重複点")]),
    "the same file twice": ([info("a.las"), info("b.las"), info("a.las")], {}, [], [f"a.las{TWICE}"]),
    "the same file by two names": ([info("a.las", file_id=(1, 1)), info("link.las", file_id=(1, 1))], {}, [], [f"a.las{TWICE}"]),
}


@pytest.mark.parametrize("files, env, errors, warnings", CASES.values(), ids=CASES.keys())
def test_validation_texts(files, env, errors, warnings, monkeypatch, tmp_path):
    if env.get("pdal"):
        monkeypatch.setenv("LV_CONVERT_PDAL", "1")
    else:
        monkeypatch.delenv("LV_CONVERT_PDAL", raising=False)
    free = env.get("free", 1 << 60)
    monkeypatch.setattr(_validate.shutil, "disk_usage", lambda _: type("U", (), {"free": free})())
    monkeypatch.setattr(_validate, "mem_status", lambda: env.get("mem", (1 << 60, 1 << 60)))
    assert ovitra.validate(files, str(tmp_path)) == (errors, warnings, sum(f["points"] for f in files))


@pytest.mark.parametrize("files, copied", [
    ([{"name": "a.COPC.LAZ"}], True),  # its points not read
    ([info("a.copc.laz")], True),
    ([info("a.copc.laz", facts={"nodes_hold": False})], False),
    ([info("a.copc.laz", facts={"header_holds": False})], False),
    ([{"name": "a.laz"}], False),
    ([info("a.copc.laz"), info("b.copc.laz")], False),
], ids=["unread", "points fit", "outside their nodes", "outside the header box", "LAZ", "two COPC files"])
def test_only_a_single_copc_file_whose_points_fit_is_copied(files, copied):
    assert ovitra.is_copy_only(files) is copied


def test_check_mode_line(monkeypatch, capsys, tmp_path):
    missing = str(tmp_path / "gone.las")
    monkeypatch.setattr("sys.argv", ["convert_copc.py", "--check", missing, str(tmp_path)])
    assert ovitra.main() == 0
    line = capsys.readouterr().out
    assert line.isascii() and line.endswith("}\n")
    result = json.loads(line)
    assert result["ok"] is False and result["files"] == [] and result["total_points"] == 0
    assert [e.split(": ")[:2] for e in result["errors"]] == [["gone.las", "読み込み失敗"], [tmp_path.name, "読み込み失敗"]]


def _damaged(name: str, cut: int = 0, at: int = 0, value: bytes = b"") -> Callable[[Path], Path]:
    def make(folder: Path) -> Path:
        data = bytearray(sample_data.path(f"las/{name}").read_bytes())
        data[at: at + len(value)] = value
        path = folder / name
        path.write_bytes(bytes(data[: len(data) - cut]))
        return path
    return make


DAMAGED = "ファイルが壊れているか途中で切れています（点データを読めません）。"


@sample_data.needs("las/simple.las", "las/simple.laz", "las/simple.copc.laz")
@pytest.mark.parametrize("make, error", [
    (_damaged("simple.las", cut=10), f"simple.las: {DAMAGED}"),
    (_damaged("simple.las", at=107, value=struct.pack("<I", 0xFFFFFFF0)), f"simple.las: {DAMAGED}"),
    (_damaged("simple.laz", cut=100), f"simple.laz: {DAMAGED}"),
    # A COPC input is copied as it is: its hierarchy must hold, or the viewer meets the lie.
    (_damaged("simple.copc.laz", at=375 + 54 + 40, value=struct.pack("<Q", 0)),
     "simple.copc.laz: 読み込み失敗: 階層ページの位置か大きさが正しくありません"),
], ids=["las-cut-short", "las-count-lies", "laz-cut-short", "copc-hierarchy-at-the-start"])
def test_check_mode_refuses_what_the_conversion_refuses(make, error, monkeypatch, capsys, tmp_path):
    # The check once said ok (with a disk warning for billions of points) to files the
    # conversion then refused or read short.
    path = make(tmp_path)
    monkeypatch.setattr("sys.argv", ["convert_copc.py", "--check", str(path)])
    assert ovitra.main() == 0
    result = json.loads(capsys.readouterr().out)
    assert result == {"ok": False, "errors": [error], "warnings": [], "total_points": 0, "files": []}


def _stray(folder: Path) -> Path:
    return copc(folder / "simple.copc.laz", stray=(75.0, 75.0, 75.0))


# Each with whether the copy is to be built anew.
SAMPLE_COPC = sample_data.needs("las/simple.copc.laz")
COPIES = {
    "sound": pytest.param(_damaged("simple.copc.laz"), False, marks=SAMPLE_COPC),
    "hierarchy at the start": pytest.param(_damaged("simple.copc.laz", at=375 + 54 + 40, value=struct.pack("<Q", 0)), False,
                                           marks=SAMPLE_COPC),
    "cut short": pytest.param(_damaged("simple.copc.laz", cut=100), False, marks=SAMPLE_COPC),
    "point format 10": pytest.param(_damaged("simple.copc.laz", at=104, value=bytes([0x80 | 10])), False, marks=SAMPLE_COPC),
    "a point outside its node's cube": (_stray, True),
}


@pytest.mark.parametrize("make, rebuild", COPIES.values(), ids=COPIES.keys())
def test_a_copy_is_judged_as_the_check_judges_the_file_it_was_made_of(make, rebuild, monkeypatch, capsys, tmp_path):
    """The program copies a single COPC input and has its copy read: what the check says of the
    user's file, the copy's check says, naming that file, and a file whose points do not lie
    where it says is to be built anew."""
    source = make(tmp_path)
    monkeypatch.setattr("sys.argv", ["convert_copc.py", "--check", str(source)])
    ovitra.main()
    check = json.loads(capsys.readouterr().out)
    copy = tmp_path / "copc-0" / "data.copc.laz"
    copy.parent.mkdir()
    copy.write_bytes(source.read_bytes())
    monkeypatch.setattr("sys.argv", ["convert_copc.py", "--check-copy", str(source), str(copy)])
    status = ovitra.main()
    result = json.loads(capsys.readouterr().out)
    if check["ok"]:
        assert (status, result) == (0, {"ok": True, "points": check["total_points"], **({"rebuild": True} if rebuild else {})})
    else:
        assert (status, result) == (1, {"ok": False, "error": " / ".join(check["errors"])})
        assert result["error"].startswith("simple.copc.laz: ")


@pytest.mark.parametrize("argv, usage", [([], ovitra.USAGE_CONVERT), (["a.las"], ovitra.USAGE_CONVERT),
                                         (["--check"], ovitra.USAGE_CHECK),
                                         (["--check-copy", "a.copc.laz"], ovitra.USAGE_CHECK_COPY),
                                         (["--check-copy", "a.copc.laz", "b", "c"], ovitra.USAGE_CHECK_COPY)])
def test_usage_lines(argv, usage, monkeypatch, capsys):
    monkeypatch.setattr("sys.argv", ["convert_copc.py", *argv])
    assert ovitra.main() == 1
    assert capsys.readouterr().out == json.dumps({"ok": False, "error": usage}) + "\n"

"""Every route of process.py reads a COPC file and nothing else: a LAS or LAZ file that is none
(of a point format with GPS times or without) is refused by each route, with edits or without,
in the words of the tiled route and before a point of it is read; on COPC files of each point
format the whole-file route's overlay and COPC output are the tiled route's."""
from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np
import numpy.lib.recfunctions as rfn
import pytest

import corvath
import heskin
import quorrin
from corvath.tests.clouds import file_order, scene, write_copc
from synthcloud import generate

from .launcher import job_file, overlay

POINTS = 2_000
NOT_COPC = "「{name}」を読めません（COPC ファイルではありません（{why}））"
# Why a LAS file of each version is no COPC file.
WHY = {"1.2": "LAS 1.4 ではありません", "1.4": "最初のレコードが copc 情報ではありません"}
EDIT = [{"targetClass": 3, "ops": [{"op": "all", "excludeClasses": []}]}]


def process(monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture, *args: object, tiles: bool) -> dict:
    """process.py's one result line, run here with the tiled route on or off."""
    monkeypatch.setattr(sys, "argv", ["process.py", *map(str, args)])
    monkeypatch.setattr(quorrin._constants, "TILES_ON", tiles)
    code = quorrin.main()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1, lines
    reply = json.loads(lines[0])
    assert code == (0 if reply["ok"] else 1)
    return reply


@pytest.fixture(scope="module")
def laz_files(tmp_path_factory: pytest.TempPathFactory) -> dict[int, Path]:
    """A LAZ file of each point format tried: 0 and 2 without GPS times, 1 with them (LAS 1.2), 6
    (LAS 1.4, the COPC formats' first)."""
    folder = tmp_path_factory.mktemp("laz")
    files = {}
    for fmt in (0, 1, 2, 6):
        path = folder / f"format{fmt}.laz"
        generate(path, POINTS, fmt=fmt, seed=fmt)
        files[fmt] = path
    return files


def _version(fmt: int) -> str:
    return "1.4" if fmt >= 6 else "1.2"


# (route, operation, --overlay-out, tiled)
ROUTES = [
    ("tiled", True, True),
    ("whole-file", True, False),
    ("whole-file-to-copc", False, False),
]


@pytest.mark.parametrize("fmt", [0, 2, 1, 6], ids=["format-0", "format-2", "format-1-gps-time", "format-6-las-1.4"])
@pytest.mark.parametrize("op", ["ground", "denoise"])
def test_a_laz_of_any_format_is_refused_by_the_whole_file_route_as_by_the_tiled(
        monkeypatch, capsys, tmp_path: Path, laz_files: dict[int, Path], fmt: int, op: str) -> None:
    src = laz_files[fmt]
    want = "処理失敗: " + NOT_COPC.format(name=src.name, why=WHY[_version(fmt)])
    for route, overlay_out, tiles in ROUTES:
        out = tmp_path / ("o.ovl" if overlay_out else "o.copc.laz")
        args = [src, out, op, "{}", *(["--overlay-out"] if overlay_out else [])]
        assert process(monkeypatch, capsys, *args, tiles=tiles) == {"ok": False, "error": want}, route
        assert list(tmp_path.iterdir()) == [], route


@pytest.fixture(scope="module")
def las_14(laz_files: dict[int, Path], tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The LAS 1.4 LAZ file, whole and cut in the middle of its points: a route that read the
    points before it asked for a COPC file would say they are cut."""
    folder = tmp_path_factory.mktemp("las14")
    whole = laz_files[6]
    cut = folder / "cut.laz"
    data = whole.read_bytes()
    cut.write_bytes(data[: len(data) // 2])
    return {"whole": whole, "cut": cut}


# (route, operation, --overlay-out, tiled)
EVERY_ROUTE = [
    *((f"{op}-{route}", op, overlay_out, tiles) for op in ("ground", "denoise", "dedup")
      for route, overlay_out, tiles in ROUTES),
    ("bake", "bake", True, True),
    ("segment", "segment", False, True),
]


@pytest.mark.parametrize("which", ["whole", "cut"])
@pytest.mark.parametrize("edited", [False, True], ids=["no-edit", "edit"])
@pytest.mark.parametrize("op, overlay_out, tiles", [r[1:] for r in EVERY_ROUTE], ids=[r[0] for r in EVERY_ROUTE])
def test_every_route_refuses_a_file_that_is_no_copc_file_alike_before_reading_it(
        monkeypatch, capsys, tmp_path: Path, las_14: dict[str, Path], which: str, edited: bool, op: str,
        overlay_out: bool, tiles: bool) -> None:
    src = las_14[which]
    out = tmp_path / ("o.ovl" if overlay_out else "o.copc.laz")
    args = [src, out, op, "{}"]
    if edited:
        args.append(job_file(tmp_path / "job.json", EDIT))
    if overlay_out:
        args.append("--overlay-out")
    refusal = NOT_COPC.format(name=src.name, why=WHY["1.4"])
    # The segmentation's lines keep their text as it is.
    want = refusal if op == "segment" else "処理失敗: " + refusal
    assert process(monkeypatch, capsys, *args, tiles=tiles) == {"ok": False, "error": want}
    assert sorted(p.name for p in tmp_path.iterdir()) == (["job.json"] if edited else [])


def _copc_of_format(path: Path, fmt: int) -> Path:
    a = scene(POINTS * 5, seed=fmt, side=60.0)
    colours = {7: ["Red", "Green", "Blue"], 8: ["Red", "Green", "Blue", "Infrared"]}.get(fmt, [])
    if colours:
        rng = np.random.default_rng(fmt)
        a = rfn.append_fields(a, colours, [rng.integers(0, 65536, a.size).astype(np.uint16) for _ in colours],
                              usemask=False)
    write_copc(path, a)
    with open(path, "rb") as f:
        assert heskin.read_head(f)[0]["pdrf"] == fmt
    return path


@pytest.mark.parametrize("fmt", [6, 7, 8])
@pytest.mark.parametrize("op, params", [("ground", "{}"), ("denoise", '{"radius": 1.5, "min_k": 4}')],
                         ids=["ground", "denoise"])
def test_the_whole_file_route_gives_the_tiled_routes_classes_on_each_copc_format(
        monkeypatch, capsys, tmp_path: Path, fmt: int, op: str, params: str) -> None:
    src = _copc_of_format(tmp_path / f"format{fmt}.copc.laz", fmt)
    monkeypatch.setattr(corvath._grid, "TILE_POINTS", 2_500)  # 4 tiles
    replies = [process(monkeypatch, capsys, src, tmp_path / "tiled.ovl", op, params, "--overlay-out", tiles=True),
               process(monkeypatch, capsys, src, tmp_path / "whole.ovl", op, params, "--overlay-out", tiles=False),
               process(monkeypatch, capsys, src, tmp_path / "whole.copc.laz", op, params, tiles=False)]
    assert all(r["ok"] for r in replies), replies
    tiled = overlay(tmp_path / "tiled.ovl")
    before = file_order(src)["Classification"]
    assert (tiled != before).any()
    assert np.array_equal(overlay(tmp_path / "whole.ovl"), tiled)
    out = tmp_path / "whole.copc.laz"
    layout = heskin.check_file(out)
    assert layout["pdrf"] == fmt and layout["n_points"] == before.size
    assert np.array_equal(file_order(out)["Classification"], tiled)

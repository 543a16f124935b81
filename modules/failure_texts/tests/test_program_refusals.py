"""The tools' refusals as they reach the page through the program (lumivex-cmd starting the real
launchers): each names the file (or the setting, or the parameter) the user acts on, keeps the
texts and step prefixes the tools are known by, and says what to do; no stage name, raw figure
or traceback."""
from __future__ import annotations

import json
import os
import struct
import subprocess
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest

import tavrel
from corvath.tests.clouds import scene, write_copc

ROOT = Path(__file__).resolve().parents[3]
CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")
POINTS = 2000
OVERLAY_HEADER = json.dumps({"points": POINTS}).encode()


def _overlay(magic: bytes = b"PCOV", header: bytes = OVERLAY_HEADER, classes: int = POINTS) -> bytes:
    return magic + struct.pack("<II", 1, len(header)) + header + bytes(classes)


def _segments(points: int) -> bytes:
    """A segment file of `points` points, each in piece 1."""
    header = json.dumps({"points": points, "pieces": 2, "trees": 0}).encode()
    return b"PCSG" + struct.pack("<II", 1, len(header)) + header + struct.pack(f"<{points}I", *[1] * points)


@dataclass(frozen=True)
class Case:
    command: str
    args: Callable[[dict[str, Path]], dict]  # the command's arguments from the files of the case
    error: str  # the refusal exactly; {folder} is the case's folder
    files: dict[str, bytes] = field(default_factory=dict)  # written beside the cloud
    env: dict[str, str] = field(default_factory=dict)


def _process(op: str = "ground", params: dict | None = None, overlay_out: bool = True,
             **more: object) -> Callable[[dict[str, Path]], dict]:
    def args(f: dict[str, Path]) -> dict:
        given = {"input": str(f["cloud"]), "op": op, "params": params or {}, "origin": [0, 0, 0], "groups": [],
                 "overlayOut": overlay_out}
        return given | {k: str(f[v]) for k, v in more.items()}
    return args


def _export(fmt: str = "las", **more: str) -> Callable[[dict[str, Path]], dict]:
    def args(f: dict[str, Path]) -> dict:
        given = {"input": str(f["cloud"]), "output": str(f["cloud"].parent / f"out.{fmt}"), "format": fmt,
                 "origin": [0, 0, 0], "groups": []}
        if "seg" in more:
            given["groups"] = [{"targetClass": 2, "ops": [{"op": "seg", "ids": [1]}]}]
        return given | {k: str(f[v]) for k, v in more.items()}
    return args


def _import(command: str) -> Callable[[dict[str, Path]], dict]:
    def args(f: dict[str, Path]) -> dict:
        if command == "run_import_check":
            return {"inputs": [str(f["las"])]}
        return {"inputs": [str(f["las"])], "projectPath": str(f["las"].parent / "site.pcproj")}
    return args


OVERLAY_FAULT = "「{name}」（分類の結果）を使えません（{fault}）。分類の処理をやり直してください"
SETTING = "設定（環境変数）{name} の値「{value}」は使えません。{bounds}の整数にするか、設定を消してから、もう一度実行してください"
# LV_MAX_NODE runs up to what the octree core holds, a signed 64-bit count.
BEYOND_NODE_SIZE = str(2**63)


def _node_size_refused(value: str) -> str:
    return SETTING.format(name="LV_MAX_NODE", value=value, bounds=f"0 以上 {2**63 - 1} 以下")


CASES = {
    "overlay of another kind": Case(
        "run_process", _process(overlayIn="bad"), "処理失敗: " + OVERLAY_FAULT.format(
            name="bad.ovl", fault="分類の結果のファイルではありません"), {"bad.ovl": _overlay(magic=b"PCSG")}),
    "overlay cut short": Case(
        "run_process", _process(overlayIn="bad"), "処理失敗: " + OVERLAY_FAULT.format(
            name="bad.ovl", fault="オーバーレイファイルが途中で切れている"), {"bad.ovl": b"PCOV\x01\x00"}),
    "overlay header without a count": Case(
        "run_process", _process(overlayIn="bad"), "処理失敗: " + OVERLAY_FAULT.format(name="bad.ovl", fault="中身が壊れています"),
        {"bad.ovl": _overlay(header=b"{}")}),
    "overlay header not JSON": Case(
        "run_process", _process(overlayIn="bad"), "処理失敗: " + OVERLAY_FAULT.format(name="bad.ovl", fault="中身が壊れています"),
        {"bad.ovl": _overlay(header=b"{{{")}),
    "overlay of another cloud": Case(
        "run_process", _process(op="dedup", overlayIn="bad"), "処理失敗: " + OVERLAY_FAULT.format(
            name="bad.ovl", fault="この点群のものではありません"),
        {"bad.ovl": _overlay(header=b'{"points": 3}', classes=3)}),
    # The segmentation's failures come without the processing's step prefix.
    "overlay of another cloud, segmented": Case(
        "run_process", _process(op="segment", overlayIn="bad"), OVERLAY_FAULT.format(
            name="bad.ovl", fault="この点群のものではありません"), {"bad.ovl": _overlay(header=b'{"points": 3}', classes=3)}),
    "overlay of another cloud, exported": Case(
        "run_export", _export(overlay="bad"), "エクスポート失敗: " + OVERLAY_FAULT.format(
            name="bad.ovl", fault="この点群のものではありません"), {"bad.ovl": _overlay(header=b'{"points": 3}', classes=3)}),
    "segment file of another cloud, exported": Case(
        "run_export", _export(seg="bad"), "エクスポート失敗: 「bad.seg」（樹木分割の結果）を使えません（この点群のものではありません）。"
        "樹木分割をやり直してください", {"bad.seg": _segments(3)}),
    "overlay of another kind, exported": Case(
        "run_export", _export(overlay="bad"), "エクスポート失敗: " + OVERLAY_FAULT.format(
            name="bad.ovl", fault="分類の結果のファイルではありません"), {"bad.ovl": _overlay(magic=b"PCSG")}),
    "segment file of another kind, exported": Case(
        "run_export", _export(seg="bad"), "エクスポート失敗: 「bad.seg」（樹木分割の結果）を使えません（塊ファイルではありません）。"
        "樹木分割をやり直してください", {"bad.seg": _overlay()}),
    "ground cell too small for the file": Case(
        "run_process", _process(params={"cell": 1e-6}), "処理失敗: 「site.copc.laz」の範囲に対してパラメータ「cell」が小さすぎるため、"
        "格子が大きくなりすぎて処理できません。「cell」を大きくしてください"),
    "cloth resolution too small for the file": Case(
        "run_process", _process(params={"method": "csf", "resolution": 1e-6}), "処理失敗: 「site.copc.laz」の範囲に対して"
        "パラメータ「resolution」が小さすぎるため、格子が大きくなりすぎて処理できません。「resolution」を大きくしてください"),
    "voxel below zero": Case(
        "run_process", _process(op="dedup", params={"voxel": -1}),
        "処理失敗: パラメータ「voxel」には 0 より大きい有限の数を指定してください（指定値: -1）"),
    "tile points not a number": Case(
        "run_process", _process(), SETTING.format(name="LV_PROC_TILE_POINTS", value="abc", bounds="1 以上"),
        env={"LV_PROC_TILE_POINTS": "abc"}),
    "tile points zero": Case(
        "run_process", _process(), SETTING.format(name="LV_PROC_TILE_POINTS", value="0", bounds="1 以上"),
        env={"LV_PROC_TILE_POINTS": "0"}),
    "octree grid not a number, checked": Case(
        "run_import_check", _import("run_import_check"), SETTING.format(name="LV_GRID", value="x", bounds="1 以上 512 以下"),
        env={"LV_GRID": "x"}),
    "octree grid zero, imported": Case(
        "run_import", _import("run_import"), SETTING.format(name="LV_GRID", value="0", bounds="1 以上 512 以下"),
        env={"LV_GRID": "0"}),
    "build tile points not a number, imported": Case(
        "run_import", _import("run_import"), SETTING.format(name="LV_TILE_POINTS", value="x", bounds="1 以上"),
        env={"LV_TILE_POINTS": "x"}),
    # Beyond the octree core's signed 64-bit count: once an unexpected error at the first node.
    "node size beyond the octree's, imported": Case(
        "run_import", _import("run_import"), _node_size_refused(BEYOND_NODE_SIZE), env={"LV_MAX_NODE": BEYOND_NODE_SIZE}),
    "node size beyond the octree's, processed": Case(
        "run_process", _process(op="dedup", overlay_out=False), "処理失敗: " + _node_size_refused(BEYOND_NODE_SIZE),
        env={"LV_MAX_NODE": BEYOND_NODE_SIZE}),
    "node size beyond the octree's, exported by the stage route": Case(
        "run_export", _export("copc"), "エクスポート失敗: " + _node_size_refused(BEYOND_NODE_SIZE),
        env={"LV_MAX_NODE": BEYOND_NODE_SIZE, "LV_COPC_PDAL": "1"}),
    "node size not a number, exported by the stage route": Case(
        "run_export", _export("copc"), "エクスポート失敗: " + _node_size_refused("1e5"),
        env={"LV_MAX_NODE": "1e5", "LV_COPC_PDAL": "1"}),
}


@pytest.fixture(scope="module")
def cloud(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """(a COPC file, a LAS file) of the same small scene."""
    from pointstages import Writer

    d = tmp_path_factory.mktemp("cloud")
    a = scene(POINTS, seed=5)
    copc = write_copc(d / "site.copc.laz", a)
    las = d / "site.las"
    Writer.las(filename=str(las), minor_version=4, dataformat_id=6).pipeline(a).execute()
    assert tavrel.read_with_meta(str(copc))[0].size == POINTS
    return copc, las


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_refusal_names_what_the_user_acts_on(case: Case, cloud: tuple[Path, Path], tmp_path: Path) -> None:
    files = {"cloud": tmp_path / cloud[0].name, "las": tmp_path / cloud[1].name}
    for path, source in zip(files.values(), cloud):
        os.link(source, path)
    for name, data in case.files.items():
        (tmp_path / name).write_bytes(data)
        files[Path(name).stem] = tmp_path / name
    env = {**os.environ, "XDG_CACHE_HOME": str(tmp_path / "cache"), **case.env}
    done = subprocess.run([str(CLI), case.command, json.dumps(case.args(files))], capture_output=True, text=True,
                          timeout=300, env=env)
    reply = json.loads(done.stdout) if done.returncode == 0 else {"ok": False, "error": done.stderr.strip()}
    assert reply.get("ok") is False and reply.get("error") == case.error, reply
    assert not (tmp_path / "site.pcproj").exists() and not list(tmp_path.glob("out.*"))

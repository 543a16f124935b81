"""A COPC file's LAZ record judged alike by every reader the program starts: the import check,
the copy of a single COPC input, the export in each format and every processing route refuse
a record that does not describe the chunks the page reads, in the check's words, whichever
decoder the route would then read the points with (laspy and lazrs take a record saying
compressor 2 with layered items; the page does not)."""
from __future__ import annotations

import json
import os
import struct
import subprocess
from pathlib import Path

import pytest

from corvath.tests.clouds import scene, write_copc

CLI = Path(__file__).resolve().parents[3] / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")

NAME = "in.copc.laz"
MISMATCH = "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"
TOOL_READING = f"「{NAME}」を読めません（{MISMATCH}）"
EDIT = [{"targetClass": 3, "ops": [{"op": "all", "excludeClasses": []}]}]


def says_compressor_2(path: Path) -> Path:
    """The file's LAZ record made to say compressor 2 (point-wise), its layered items kept."""
    data = bytearray(path.read_bytes())
    n_vlr = struct.unpack_from("<I", data, 100)[0]
    at = 375
    for _ in range(n_vlr):
        _, user_id, record_id, length, _ = struct.unpack_from("<H16sHH32s", data, at)
        if user_id.rstrip(b"\0") == b"laszip encoded" and record_id == 22204:
            struct.pack_into("<H", data, at + 54, 2)
        at += 54 + length
    path.write_bytes(bytes(data))
    return path


@pytest.fixture(scope="module")
def compressor_2(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("compressor-2")
    return says_compressor_2(write_copc(folder / NAME, scene(3_000, seed=2)))


def _process(op: str, overlay_out: bool = True, tiles: bool = True) -> tuple[str, dict, dict]:
    args = {"op": op, "params": {}, "overlayOut": overlay_out, "origin": [0.0, 0.0, 0.0], "groups": EDIT}
    return "run_process", args, {} if tiles else {"LV_PROC_TILES": "0"}


def _export(fmt: str) -> tuple[str, dict, dict]:
    return "run_export", {"format": fmt, "origin": [0.0, 0.0, 0.0], "groups": EDIT}, {}


# (reader, (command, arguments but the files, environment), what it says)
READERS = [
    ("check", ("run_import_check", {}, {}), f"{NAME}: 読み込み失敗: {MISMATCH}"),
    ("import", ("run_import", {}, {}), f"コピー失敗: {NAME}: {MISMATCH}"),
    *((f"export-{fmt}", _export(fmt), f"エクスポート失敗: {TOOL_READING}") for fmt in ("copc", "las", "laz", "e57")),
    ("bake", _process("bake"), f"処理失敗: {TOOL_READING}"),
    ("segment", _process("segment"), TOOL_READING),
    ("ground-tiled", _process("ground"), f"処理失敗: {TOOL_READING}"),
    ("ground-whole-file", _process("ground", tiles=False), f"処理失敗: {TOOL_READING}"),
    ("denoise-to-copc", _process("denoise", overlay_out=False), f"処理失敗: {TOOL_READING}"),
    ("dedup-whole-file", _process("dedup", tiles=False), f"処理失敗: {TOOL_READING}"),
]


def refusal(command: str, args: dict, env: dict, cache: Path) -> str:
    """What the command says of its input: a command's failure, a check's error or a tool's."""
    cp = subprocess.run([str(CLI), command, json.dumps(args)], capture_output=True, text=True, timeout=120,
                        env={**os.environ, **env, "XDG_CACHE_HOME": str(cache)})
    if cp.returncode == 1:
        return cp.stderr.strip()
    assert cp.returncode == 0, cp.stderr
    reply = json.loads(cp.stdout)
    assert reply["ok"] is False, reply
    return "\n".join(reply["errors"]) if command == "run_import_check" else reply["error"]


@pytest.mark.parametrize("command, extra, env, says", [r[1] + (r[2],) for r in READERS], ids=[r[0] for r in READERS])
def test_every_reader_refuses_a_record_the_page_cannot_read(compressor_2: Path, tmp_path: Path, command: str,
                                                              extra: dict, env: dict, says: str) -> None:
    files = {"run_import_check": {"inputs": [str(compressor_2)]},
             "run_import": {"inputs": [str(compressor_2)], "projectPath": str(tmp_path / "p.pcproj")},
             "run_export": {"input": str(compressor_2), "output": str(tmp_path / "out")},
             "run_process": {"input": str(compressor_2)}}[command]
    assert refusal(command, {**files, **extra}, env, tmp_path / "cache") == says
    # Nothing written beside the input or at the output.
    assert sorted(p.name for p in compressor_2.parent.iterdir()) == [NAME]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "cache") == []

"""Failures through the real launchers, as the program starts them: each ends in one result
line holding one Japanese sentence that names the file, folder or parameter and what is
wrong, and nothing is written.

A full disk and a read-only folder are small tmpfs mounts made inside a user and mount
namespace (unshare --user --map-root-user --mount): no root needed, nothing outside the
namespace sees them. Where namespaces are not allowed those cases are skipped."""
from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from corvath.tests.clouds import scene, write_copc
from safe_files.tests.test_safe_files import _held_by_another_process

TOOLS = Path(__file__).resolve().parents[3] / "resources" / "tools"
FULL = "size=16k"
READ_ONLY = "ro,size=1m"


def _namespaces_work() -> bool:
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                          capture_output=True).returncode == 0


NAMESPACES = _namespaces_work()


def run_tool(script: str, args: list, folder: Path, mount: str | None,
             env: dict[str, str] | None = None) -> tuple[int, list[str], list[str]]:
    """(exit status, non-blank lines of standard output, what `folder` holds afterwards); with
    `mount`, `folder` is a tmpfs of those options for the tool's run; `env` adds settings."""
    argv = [sys.executable, str(TOOLS / script), *map(str, args)]
    listing = folder.parent / (folder.name + ".listing")
    env = {**os.environ, **(env or {})}
    if mount is None:
        cp = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)
        held = sorted(os.listdir(folder)) if folder.is_dir() else []
    else:
        script_text = (f"mount -t tmpfs -o {mount} tmpfs {shlex.quote(str(folder))} && "
                       f"{shlex.join(argv)}; status=$?; ls -A {shlex.quote(str(folder))} > {shlex.quote(str(listing))}; "
                       "exit $status")
        cp = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "bash", "-c", script_text],
                            capture_output=True, text=True, timeout=120, env=env)
        held = sorted(listing.read_text().split())
    return cp.returncode, [ln for ln in cp.stdout.splitlines() if ln.strip()], held


def english_left(sentence: str, *allowed: str) -> list[str]:
    """Words of English left once the names a sentence quotes are taken out."""
    rest = re.sub(r"「[^」]*」|（指定値: [^）]*）", "", sentence)
    for text in allowed:
        rest = rest.replace(text, "")
    rest = re.sub(r"\b(LAS|LAZ|COPC|E57)\b", "", rest)
    return re.findall(r"[A-Za-z]{2,}", rest)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> dict[str, Path]:
    d = tmp_path_factory.mktemp("inputs")
    cloud = write_copc(d / "site.copc.laz", scene(20_000, seed=3))
    text = d / "notes.copc.laz"
    text.write_text("not a point cloud\n")
    cut = d / "cut.copc.laz"
    cut.write_bytes(cloud.read_bytes()[:30_000])
    job = d / "job.json"
    job.write_text(json.dumps({"origin": [0, 0, 0], "groups": []}))
    return {"cloud": cloud, "text": text, "cut": cut, "job": job}


P, E, C = "process.py", "apply_edits.py", "convert_copc.py"
# The conversion's reply is the sentence alone.
PREFIX = {P: "処理失敗: ", E: "エクスポート失敗: ", C: ""}
# (id, launcher, output name, arguments after input and output, input, tmpfs options, what the sentence says)
CASES = [
    ("radius-as-text", P, "o.ovl", ["denoise", '{"radius": "x"}', "--overlay-out"], "cloud", None, "パラメータ「radius」には数を"),
    ("cell-as-list", P, "o.ovl", ["ground", '{"cell": [1]}', "--overlay-out"], "cloud", None, "パラメータ「cell」には数を"),
    ("rigidness-as-text", P, "o.copc.laz", ["ground", '{"method": "csf", "rigidness": "soft"}'], "cloud", None,
     "パラメータ「rigidness」には整数を"),
    ("min-k-null", P, "o.ovl", ["denoise", '{"min_k": null}', "--overlay-out"], "cloud", None, "パラメータ「min_k」には整数を"),
    ("process-not-las", P, "o.ovl", ["ground", "{}", "--overlay-out"], "text", None, "「notes.copc.laz」を読めません"),
    ("process-cut-short", P, "o.copc.laz", ["denoise", "{}"], "cut", None, "「cut.copc.laz」"),
    ("process-disk-full-spill", P, "o.ovl", ["ground", "{}", "--overlay-out"], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
    ("process-disk-full-copc", P, "o.copc.laz", ["dedup", "{}"], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
    ("process-read-only", P, "o.ovl", ["bake", "{}", "--overlay-out"], "cloud", READ_ONLY, "は読み取り専用のため書き込めません"),
    ("export-not-las", E, "o.las", ["JOB", "las"], "text", None, "「notes.copc.laz」は"),
    ("export-cut-short", E, "o.copc.laz", ["JOB", "copc"], "cut", None, "「cut.copc.laz」"),
    ("export-disk-full-las", E, "o.las", ["JOB", "las"], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
    ("export-disk-full-laz", E, "o.laz", ["JOB", "laz"], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
    ("export-disk-full-e57", E, "o.e57", ["JOB", "e57"], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
    ("export-disk-full-copc", E, "o.copc.laz", ["JOB", "copc"], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
    ("export-read-only", E, "o.laz", ["JOB", "laz"], "cloud", READ_ONLY, "は読み取り専用のため書き込めません"),
    ("convert-disk-full", C, "o.copc.laz", [], "cloud", FULL, "ディスクの空きが足りないため、フォルダ"),
]


@pytest.mark.parametrize("script, out_name, rest, source, mount, says", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_one_clear_line_and_nothing_written(tmp_path: Path, inputs: dict[str, Path], script: str, out_name: str,
                                            rest: list[str], source: str, mount: str | None, says: str) -> None:
    if mount is not None and not NAMESPACES:
        pytest.skip("user namespaces are not allowed here: no tmpfs without root")
    folder = tmp_path / "out"
    folder.mkdir()
    before = sorted(os.listdir(inputs["cloud"].parent))
    args = [inputs[source], folder / out_name, *(inputs["job"] if a == "JOB" else a for a in rest)]
    code, lines, held = run_tool(script, args, folder, mount)
    assert code == 1 and len(lines) == 1, lines
    result = json.loads(lines[0])
    assert list(result) == ["ok", "error"] and result["ok"] is False and lines[0].isascii()
    sentence = result["error"]
    assert sentence.startswith(PREFIX[script]) and says in sentence, sentence
    assert english_left(sentence, str(folder), str(tmp_path)) == [], sentence  # a conversion: the folder holding its own
    assert held == [] and sorted(os.listdir(inputs["cloud"].parent)) == before


def _laz(path: Path, a, version: str, point_format: int, vlrs: list | None = None) -> Path:
    """The points of `a` in a LAZ file of that LAS version and point format, its VLRs `vlrs`
    ahead of the LAZ record."""
    import laspy

    header = laspy.LasHeader(point_format=point_format, version=version)
    header.scales, header.offsets = [0.01] * 3, [0.0] * 3
    header.vlrs.extend(vlrs or [])
    las = laspy.LasData(header)
    las.x, las.y, las.z, las.classification = a["X"], a["Y"], a["Z"], a["Classification"]
    las.write(str(path))
    return path


@pytest.fixture(scope="module")
def no_copc(tmp_path_factory) -> dict[str, Path]:
    """Files of one small scene with ground: a sound COPC file and three LAZ files that are none."""
    import laspy

    d = tmp_path_factory.mktemp("no_copc")
    a = scene(3000, seed=4)
    a["Classification"][a["Z"] < 3.0] = 2
    # A copc info record of the right size, but second: a reader finds only the first.
    info = laspy.VLR("copc", 1, "", struct.pack("<5d2Q", 50.0, 50.0, 50.0, 50.0, 1.0, 0, 0) + bytes(104))
    return {
        "copc": write_copc(d / "site.copc.laz", a),
        "las-1.2": _laz(d / "old.laz", a, "1.2", 1),
        "no-copc-record": _laz(d / "plain.laz", a, "1.4", 6),
        "other-record-first": _laz(d / "second.laz", a, "1.4", 6, [laspy.VLR("lumivex", 7, "", b"x" * 10), info]),
    }


NOT_COPC = "「{file}」を読めません（COPC ファイルではありません（{why}））"
WHY = {"las-1.2": "LAS 1.4 ではありません", "no-copc-record": "最初のレコードが copc 情報ではありません",
       "other-record-first": "最初のレコードが copc 情報ではありません"}
# (id, launcher, output name, arguments after input and output, settings, what the line starts with): every
# route that reads a COPC file's hierarchy, the hierarchy walk of the overlay and segment files (segment, bake,
# the whole-file overlay) and heskin's layout (the tiled runs, dedup, the COPC reader stage, the COPC export).
NOT_COPC_ROUTES = [
    ("segment", P, "o.seg", ["segment", "{}"], {}, ""),
    ("bake", P, "o.ovl", ["bake", "{}", "--overlay-out"], {}, PREFIX[P]),
    ("ground-whole-file", P, "o.ovl", ["ground", "{}", "--overlay-out"], {"LV_PROC_TILES": "0"}, PREFIX[P]),
    ("denoise-tiled", P, "o.ovl", ["denoise", "{}", "--overlay-out"], {}, PREFIX[P]),
    ("dedup", P, "o.copc.laz", ["dedup", "{}"], {}, PREFIX[P]),
    ("ground-copc", P, "o.copc.laz", ["ground", "{}"], {}, PREFIX[P]),
    ("export-copc", E, "o.copc.laz", ["JOB", "copc"], {}, PREFIX[E]),
]


@pytest.mark.parametrize("source", ["las-1.2", "no-copc-record", "other-record-first", "copc"])
@pytest.mark.parametrize("script, out_name, rest, env, prefix", [r[1:] for r in NOT_COPC_ROUTES],
                         ids=[r[0] for r in NOT_COPC_ROUTES])
def test_a_file_that_is_no_copc_is_refused_in_words(tmp_path: Path, inputs: dict[str, Path], no_copc: dict[str, Path],
                                                    script: str, out_name: str, rest: list[str], env: dict[str, str],
                                                    prefix: str, source: str) -> None:
    folder = tmp_path / "out"
    folder.mkdir()
    path = no_copc[source]
    args = [path, folder / out_name, *(inputs["job"] if a == "JOB" else a for a in rest)]
    code, lines, held = run_tool(script, args, folder, None, env)
    assert len(lines) == 1, lines
    result = json.loads(lines[0])
    if source == "copc":
        assert code == 0 and result["ok"] is True, result
        return
    assert code == 1 and held == [], (lines, held)
    assert result["error"] == prefix + NOT_COPC.format(file=path.name, why=WHY[source])


def test_the_stage_route_of_the_conversion_says_the_disk_is_full(tmp_path: Path, inputs: dict[str, Path],
                                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    # Its codec loses the system's error: without a look at the folder it read as a damaged file.
    if not NAMESPACES:
        pytest.skip("user namespaces are not allowed here: no tmpfs without root")
    monkeypatch.setenv("LV_CONVERT_PDAL", "1")
    folder = tmp_path / "out"
    folder.mkdir()
    code, lines, held = run_tool(C, [inputs["cloud"], folder / "o.copc.laz"], folder, FULL)
    assert code == 1 and len(lines) == 1 and held == [], (lines, held)
    sentence = json.loads(lines[0])["error"]
    assert sentence.startswith("変換失敗: ") and "ディスクの空きが足りないため、フォルダ" in sentence, sentence


def test_a_second_export_to_one_output_is_refused_while_the_first_writes(tmp_path: Path, inputs: dict[str, Path]) -> None:
    out = tmp_path / "o.las"
    out.write_bytes(b"earlier")
    tmp = tmp_path / "o.las.tmp"
    with _held_by_another_process(tmp):
        code, lines, held = run_tool(E, [inputs["cloud"], out, inputs["job"], "las"], tmp_path, None)
        assert code == 1 and len(lines) == 1
        assert json.loads(lines[0])["error"] == (
            "エクスポート失敗: 別のエクスポートが「o.las」を書き出している最中です。終わってから、もう一度実行してください")
        assert held == ["o.las", "o.las.tmp"]  # the first export's temporary is left to it
    assert out.read_bytes() == b"earlier"

"""The tool's entry: its command line, its one result line, and every refusal ending in one
clear JSON error line with no output, no ".tmp" and an earlier output untouched."""
from __future__ import annotations

import json
import os
import stat
import struct
import sys
from pathlib import Path

import laspy
import numpy as np
import pytest
import tavrel

import dastrel
from dastrel.tests.exports import export, leftovers, run_tool
from dastrel.tests.projects import GROUPS, Project, lasso, make_project, square, write_job

USAGE = "usage: apply_edits.py in out edit.json [format] [--overlay-in <path>] [--keep-deleted]"
FORMATS = ("copc", "las", "laz", "e57")
EARLIER = b"an earlier export the user keeps"


@pytest.mark.parametrize("argv, want", [
    (["a", "b", "c"], ("a", "b", "c", "copc", None, False)),
    (["--keep-deleted", "a", "b", "c", "las"], ("a", "b", "c", "las", None, True)),
    (["a", "b", "--keep-deleted", "c"], ("a", "b", "c", "copc", None, True)),
    (["a", "--overlay-in", "o1", "b", "c", "--overlay-in", "o2"], ("a", "b", "c", "copc", "o2", False)),
    (["a", "b", "c", "--overlay-in", "--keep-deleted"], ("a", "b", "c", "copc", "--keep-deleted", False)),
    (["a", "b", "c", "--fast"], ("a", "b", "c", "--fast", None, False)),
], ids=["three", "flag-first", "flag-between", "last-overlay-wins", "overlay-takes-flag", "unknown-option"])
def test_parse_args(argv: list[str], want: tuple) -> None:
    assert dastrel.parse_args(["apply_edits.py", *argv]) == want


@pytest.mark.parametrize("argv, error", [
    (["a", "b"], USAGE),
    (["a", "b", "c", "las", "e"], USAGE),
    (["a", "b", "c", "--overlay-in"], "--overlay-in にはパスの指定が必要です"),
])
def test_bad_command_lines(argv: list[str], error: str) -> None:
    with pytest.raises(ValueError, match=f"^{error}$".replace("[", r"\[").replace("]", r"\]")):
        dastrel.parse_args(["apply_edits.py", *argv])


def run_main(monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture, *args: object) -> tuple[int, str]:
    monkeypatch.setattr(sys, "argv", ["apply_edits.py", *map(str, args)])
    code = dastrel.main()
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.isascii()
    return code, out.strip()


@pytest.fixture(scope="module")
def project(tmp_path_factory: pytest.TempPathFactory) -> Project:
    return make_project(tmp_path_factory.mktemp("project"))


def test_result_line_is_byte_exact(project: Project, tmp_path: Path, monkeypatch, capsys) -> None:
    out = tmp_path / "出力.las"
    code, line = run_main(monkeypatch, capsys, project.copc, out, project.job, "las", "--overlay-in", project.overlay)
    result = json.loads(line)
    seconds = result["seconds"]
    assert isinstance(seconds, float) and seconds == round(seconds, 1)
    assert code == 0
    assert line == json.dumps({"ok": True, "input_points": result["input_points"], "deleted": result["deleted"],
                               "kept": result["kept"], "output": str(out), "format": "las",
                               "classes_file": "出力.las.classes.json", "seconds": seconds})
    assert "\\u51fa\\u529b.las" in line
    sidecar = (tmp_path / "出力.las.classes.json").read_text(encoding="utf-8")
    assert '"output": "出力.las"' in sidecar and not sidecar.endswith("\n")


def test_unknown_format_is_refused_before_anything(project: Project, tmp_path: Path, monkeypatch, capsys) -> None:
    code, line = run_main(monkeypatch, capsys, project.copc, tmp_path / "o", project.job, "LAS")
    assert (code, line) == (1, json.dumps({"ok": False, "error": "未知の出力形式: LAS"}))
    assert list(tmp_path.iterdir()) == []


def bad_job(folder: Path, text: str) -> Path:
    path = folder / "bad.json"
    path.write_text(text, encoding="utf-8")
    return path


def truncated(project: Project, folder: Path) -> Path:
    data = project.copc.read_bytes()
    path = folder / "cut.copc.laz"
    path.write_bytes(data[: len(data) // 2])
    return path


def cut_member(path: Path, folder: Path) -> Path:
    data = path.read_bytes()
    cut = folder / ("cut" + path.suffix)
    cut.write_bytes(data[: len(data) - 100])
    return cut


def lying(at: int, fmt: str, value):
    """The project's COPC with one header field overwritten."""
    def make(project: Project, folder: Path) -> Path:
        data = bytearray(project.copc.read_bytes())
        struct.pack_into(fmt, data, at, value)
        path = folder / "lying.copc.laz"
        path.write_bytes(bytes(data))
        return path
    return make


def fifo(folder: Path) -> Path:
    path = folder / "pipe.copc.laz"
    os.mkfifo(path)
    return path


# (id, how to make the arguments from the project and a scratch folder, start of the error;
# {in} is the scratch folder)
BAD_INPUTS = [
    ("missing-input", lambda p, d: [d / "none.copc.laz", p.job], "エクスポート失敗: 「none.copc.laz」が見つかりません"),
    ("truncated-input", lambda p, d: [truncated(p, d), p.job], "エクスポート失敗: "),
    # A FIFO by its whole path: by its name alone it reads as a file of some folder.
    ("fifo-input", lambda p, d: [fifo(d), p.job], "エクスポート失敗: 「{in}/pipe.copc.laz」は通常のファイルではありません"),
    # Read by the header alone, these once exported every point at the offset, or read on short.
    ("zero-scale", lambda p, d: [lying(131, "<d", 0.0)(p, d), p.job], "エクスポート失敗: 「lying.copc.laz」のヘッダの座標の倍率（scale_x）が 0.0 のため、座標を読めません"),
    ("point-count-lies", lambda p, d: [lying(247, "<Q", 2**40)(p, d), p.job], "エクスポート失敗: 「lying.copc.laz」は途中で切れているか、ヘッダの点数と中身が合いません"),
    ("missing-job", lambda p, d: [p.copc, d / "none.json"], "エクスポート失敗: 「none.json」が見つかりません"),
    ("job-not-json", lambda p, d: [p.copc, bad_job(d, "{origin")], "エクスポート失敗: ジョブファイル「bad.json」を JSON として読めません"),
    ("job-not-object", lambda p, d: [p.copc, bad_job(d, "[1, 2]")], "エクスポート失敗: 「data.copc.laz」をエクスポートできません。ジョブファイルが JSON オブジェクトではありません"),
    ("job-without-groups", lambda p, d: [p.copc, bad_job(d, '{"origin": [0, 0, 0]}')], "エクスポート失敗: 「data.copc.laz」をエクスポートできません。ジョブファイルに「groups」がありません"),
    ("deep-job", lambda p, d: [p.copc, bad_job(d, "[" * 100000)], "エクスポート失敗: "),
    ("class-out-of-range", lambda p, d: [p.copc, write_job(d / "j.json", [{"targetClass": 300, "ops": [{"op": "all"}]}], None)],
     "エクスポート失敗: 「data.copc.laz」をエクスポートできません。分類コードは 0〜255 で指定してください（targetClass: 300）"),
    ("class-not-a-number", lambda p, d: [p.copc, write_job(d / "j.json", [{"targetClass": "ground", "ops": [{"op": "all"}]}], None)],
     "エクスポート失敗: 「data.copc.laz」をエクスポートできません。分類コードは 0〜255 で指定してください（targetClass: 'ground'）"),
    ("seg-file-missing", lambda p, d: [p.copc, write_job(d / "j.json", GROUPS, None)],
     "エクスポート失敗: 「data.copc.laz」をエクスポートできません。塊の選択で行った編集がありますが、塊ファイル（.seg）が見つかりません"),
    ("seg-file-truncated", lambda p, d: [p.copc, write_job(d / "j.json", GROUPS, cut_member(p.seg, d))],
     "エクスポート失敗: 「cut.seg」（樹木分割の結果）を使えません（塊ファイルが途中で切れていて、点の数だけの塊番号がありません"),
    ("overlay-truncated", lambda p, d: [p.copc, p.job, "--overlay-in", cut_member(p.overlay, d)],
     "エクスポート失敗: 「cut.ovl」（分類の結果）を使えません（オーバーレイファイルが途中で切れているか、ヘッダーの点数と中身が合いません"),
    ("overlay-not-an-overlay", lambda p, d: [p.copc, p.job, "--overlay-in", p.seg],
     "エクスポート失敗: 「segment.seg」（分類の結果）を使えません（分類の結果のファイルではありません）。分類の処理をやり直してください"),
]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("case", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_ends_in_one_error_line(project: Project, tmp_path: Path, monkeypatch, capsys, case, fmt: str) -> None:
    _, make, error = case
    scratch = tmp_path / "in"
    scratch.mkdir()
    args = make(project, scratch)
    out = tmp_path / f"out.{fmt}"
    out.write_bytes(EARLIER)
    code, line = run_main(monkeypatch, capsys, args[0], out, args[1], fmt, *args[2:])
    result = json.loads(line)
    assert code == 1 and list(result) == ["ok", "error"] and result["ok"] is False
    assert result["error"].startswith(error.replace("{in}", str(scratch))), result["error"]
    assert out.read_bytes() == EARLIER and leftovers(tmp_path) == []
    assert not (tmp_path / f"out.{fmt}.classes.json").exists()


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("delta", [-1, 1])
def test_overlay_of_the_wrong_length_is_refused(project: Project, tmp_path: Path, monkeypatch, capsys, fmt: str, delta: int) -> None:
    n = len(project.expected)
    overlay = tmp_path / "short.ovl"
    tavrel.write_overlay(str(overlay), n + delta, "t", {}, {}, [], np.ones(n + delta, np.uint8))
    code, line = run_main(monkeypatch, capsys, project.copc, tmp_path / f"o.{fmt}", project.job, fmt, "--overlay-in", overlay)
    assert code == 1
    assert json.loads(line)["error"] == ("エクスポート失敗: 「short.ovl」（分類の結果）を使えません（この点群のものではありません）。"
                                        "分類の処理をやり直してください")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["short.ovl"]


def test_copc_whose_nodes_disagree_with_its_header_refuses_the_overlay(project: Project, tmp_path: Path, monkeypatch, capsys) -> None:
    data = bytearray(project.copc.read_bytes())
    n = len(project.expected)
    struct.pack_into("<Q", data, 247, n + 5)
    lying = tmp_path / "lying.copc.laz"
    lying.write_bytes(bytes(data))
    overlay = tmp_path / "o.ovl"
    tavrel.write_overlay(str(overlay), n + 5, "t", {}, {}, [], np.ones(n + 5, np.uint8))
    code, line = run_main(monkeypatch, capsys, lying, tmp_path / "o.copc", project.job, "copc", "--overlay-in", overlay)
    # The header's lie is met before the overlay is: the overlay never meets the wrong cloud.
    assert code == 1 and json.loads(line)["error"] == "エクスポート失敗: 「lying.copc.laz」は途中で切れているか、ヘッダの点数と中身が合いません"
    assert leftovers(tmp_path) == [] and not (tmp_path / "o.copc").exists()


@pytest.mark.parametrize("fmt", FORMATS)
def test_output_over_an_input_is_refused(project: Project, tmp_path: Path, monkeypatch, capsys, fmt: str) -> None:
    before = {p: p.read_bytes() for p in (project.copc, project.overlay, project.job)}
    for target in before:
        code, line = run_main(monkeypatch, capsys, project.copc, target, project.job, fmt, "--overlay-in", project.overlay)
        assert code == 1 and json.loads(line)["error"] == f"エクスポート失敗: 出力先が入力ファイルと同じです: {target}"
    assert {p: p.read_bytes() for p in before} == before
    assert leftovers(project.copc.parent) == []


@pytest.mark.parametrize("fmt", FORMATS)
def test_output_folder_that_cannot_be_written(project: Project, tmp_path: Path, monkeypatch, capsys, fmt: str) -> None:
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    code, line = run_main(monkeypatch, capsys, project.copc, blocker / f"o.{fmt}", project.job, fmt)
    assert code == 1 and json.loads(line)["error"] == f"エクスポート失敗: 書き込み先のフォルダ {blocker} がありません"


def _own_device(path: Path) -> None:
    try:
        os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("suffix", ["", ".classes.json"], ids=["output", "sidecar"])
@pytest.mark.parametrize("make", [os.mkfifo, os.mkdir, _own_device], ids=["fifo", "folder", "device"])
def test_output_that_is_not_a_file_is_refused_and_kept(project: Project, tmp_path: Path, monkeypatch, capsys, fmt: str,
                                                      suffix: str, make) -> None:
    # The rename once put the export (or, after it, its sidecar) in place of a FIFO or device
    # node (as root, of /dev/null). A FIFO or device is named by its whole path, a folder by its name.
    out = tmp_path / f"o.{fmt}"
    special = Path(f"{out}{suffix}")
    make(special)
    kind = stat.S_IFMT(special.lstat().st_mode)
    named = special.name if make is os.mkdir else special
    code, line = run_main(monkeypatch, capsys, project.copc, out, project.job, fmt)
    assert code == 1 and json.loads(line)["error"] == f"エクスポート失敗: 「{named}」は通常のファイルではありません"
    assert stat.S_IFMT(special.lstat().st_mode) == kind and leftovers(tmp_path) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == [special.name]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("keep", [False, True])
def test_all_deleted_leaves_the_earlier_output(project: Project, tmp_path: Path, monkeypatch, capsys, fmt: str, keep: bool) -> None:
    job = write_job(tmp_path / "j.json", [{"targetClass": 64, "ops": [{"op": "all"}]}], None)
    out = tmp_path / f"o.{fmt}"
    out.write_bytes(EARLIER)
    code, line = run_main(monkeypatch, capsys, project.copc, out, job, fmt, *(["--keep-deleted"] if keep else []))
    if keep:
        assert code == 0 and json.loads(line)["deleted"] == 0 and json.loads(line)["kept"] == len(project.expected)
        return
    assert (code, line) == (1, json.dumps({"ok": False, "error": "全点が削除対象です。残る点がないためエクスポートできません。"}))
    assert out.read_bytes() == EARLIER and sorted(p.name for p in tmp_path.iterdir()) == ["j.json", f"o.{fmt}"]


@pytest.mark.parametrize("fmt", ["copc", "las", "laz"])
def test_kernel_and_array_replay_write_the_same_bytes(project: Project, tmp_path: Path, fmt: str) -> None:
    outs = []
    for force in ("", "1"):
        out = tmp_path / f"{force or 'kernel'}.{fmt}"
        # LV_CHUNK smaller than the file: runs cut across nodes and the chunk edge moves.
        assert export(project.copc, out, project.job, fmt, "--overlay-in", project.overlay,
                      env={"LV_FORCE_NUMPY": force, "LV_CHUNK": "333"})["ok"]
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]


def test_copc_output_does_not_depend_on_the_batch_size(project: Project, tmp_path: Path) -> None:
    outs = []
    for chunk in ("1", "100000"):
        out = tmp_path / f"{chunk}.copc"
        assert export(project.copc, out, project.job, "copc", env={"LV_CHUNK": chunk})["ok"]
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]


def test_copc_pdal_route_is_taken_for_any_value(project: Project, tmp_path: Path) -> None:
    out = tmp_path / "pdal.copc"
    result = export(project.copc, out, project.job, "copc", "--overlay-in", project.overlay, env={"LV_COPC_PDAL": "0"})
    assert result["ok"], result
    las = laspy.read(out)
    keep = ~np.isin(project.expected, (64, 65))
    assert result["kept"] == len(las.points) == int(keep.sum())
    np.testing.assert_array_equal(np.sort(np.asarray(las.classification)), np.sort(project.expected[keep]))


def test_sidecar_replaces_what_stood_there_without_following_it(project: Project, tmp_path: Path, monkeypatch, capsys) -> None:
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    (tmp_path / "o.las.classes.json").symlink_to(victim)
    (tmp_path / "o.las.classes.json.tmp").symlink_to(victim)
    code, _ = run_main(monkeypatch, capsys, project.copc, tmp_path / "o.las", project.job, "las")
    assert code == 0 and victim.read_text() == "keep me"
    sidecar = tmp_path / "o.las.classes.json"
    assert not sidecar.is_symlink() and json.loads(sidecar.read_text())["format"] == "las"
    assert leftovers(tmp_path) == []


def test_the_launcher_runs_the_tool(project: Project, tmp_path: Path) -> None:
    code, stdout = run_tool(project.copc, tmp_path / "o.laz", project.job, "laz")
    assert code == 0 and json.loads(stdout)["ok"]
    code, stdout = run_tool("only-one")
    assert (code, stdout) == (1, json.dumps({"ok": False, "error": USAGE}) + "\n")


def big_copc(folder: Path, points: int) -> Path:
    """Many nodes of random records: an export long enough to be stopped half way."""
    import heskin

    layout = heskin.layout_for_new(7, 36, (0.01, 0.01, 0.01), (0.0, 0.0, 0.0), (0, 0, 0), 1000.0, 1.0)
    path = folder / "big.copc.laz"
    writer = heskin.CopcWriter(path, layout)
    rng = np.random.default_rng(0)
    per_node = 20_000
    for i in range(points // per_node):
        rec = rng.integers(0, 256, (per_node, 36), dtype=np.uint8)
        rec[:, 16] = 1
        writer.add_node((3, i % 8, i // 8 % 8, i // 64), rec)
    writer.finish()
    return path


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_cancelled_export_leaves_the_earlier_output_and_only_the_registered_tmp(tmp_path: Path, fmt: str) -> None:
    import signal
    import subprocess
    import time

    from dastrel.tests.exports import LAUNCHER

    src = big_copc(tmp_path, 400_000)
    job = write_job(tmp_path / "j.json", [{"targetClass": 2, "ops": [{"op": "all"}]}], None)
    out = tmp_path / f"o.{fmt}"
    out.write_bytes(EARLIER)
    tmp = Path(str(out) + ".tmp")
    # As the program starts a tool: its own process group, killed whole on cancel.
    proc = subprocess.Popen([sys.executable, str(LAUNCHER), str(src), str(out), str(job), fmt], start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "LV_CHUNK": "20000"})
    deadline = time.monotonic() + 60
    while not tmp.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    os.killpg(proc.pid, signal.SIGKILL)
    assert proc.wait() == -signal.SIGKILL, "the export ended before it could be stopped"
    assert out.read_bytes() == EARLIER
    # The one file left is the temporary the program registers and deletes on cancel.
    assert {p.name for p in tmp_path.iterdir() if p.name.startswith("o.")} <= {out.name, tmp.name}

"""The user's path through the program's own commands (the command-line driver): a project
imported into a bundle (a LAS file through the import tool, or a COPC file copied), its edit
log, overlay and segment file saved into it, then exported in every format by the batch and
the single export commands, which start apply_edits.py."""
from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import laspy
import numpy as np
import pye57
import pytest
import tavrel

from dastrel.tests.exports import leftovers
from dastrel.tests.projects import GROUPS, ORIGIN, REPO, Project, make_project

PROGRAM = REPO / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not PROGRAM.exists(), reason="the program is not built")


def command(name: str, args: dict, cache: Path) -> dict:
    out = subprocess.run([str(PROGRAM), name, json.dumps(args, ensure_ascii=False)], capture_output=True, text=True,
                         timeout=300, env={**os.environ, "XDG_CACHE_HOME": str(cache)})
    assert out.returncode in (0, 1), out.stderr
    return json.loads(out.stdout) if out.returncode == 0 else {"error": out.stderr.strip()}


@pytest.fixture(scope="module")
def bundle(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Project, Path]:
    folder = tmp_path_factory.mktemp("program")
    cache = folder / "cache"
    project = make_project(folder)
    path = folder / "現場.pcproj"
    assert command("run_batch_import", {"input": str(project.copc), "projectPath": str(path)}, cache)["ok"]
    saved = command("save_project_with_overlay", {
        "path": str(path), "project": {"classes": {}, "editLog": GROUPS, "origin": ORIGIN},
        "overlay": str(project.overlay), "seg": str(project.seg)}, cache)
    assert "error" not in saved, saved
    return path, project, cache


@pytest.mark.parametrize("fmt", ["copc", "las", "laz", "e57"])
def test_batch_export_of_an_imported_project(bundle, tmp_path: Path, fmt: str) -> None:
    path, project, cache = bundle
    out = tmp_path / f"書き出し.{fmt}"
    result = command("run_batch_export", {"project": str(path), "output": str(out), "format": fmt}, cache)
    keep = ~np.isin(project.expected, (64, 65))
    assert result["ok"] and result["output"] == str(out), result
    assert (result["input_points"], result["kept"], result["deleted"]) == (len(keep), int(keep.sum()), int((~keep).sum()))
    assert json.loads((tmp_path / result["classes_file"]).read_text(encoding="utf-8"))["output_points"] == int(keep.sum())
    if fmt != "e57":
        np.testing.assert_array_equal(np.sort(np.asarray(laspy.read(out).classification)), np.sort(project.expected[keep]))
    assert leftovers(tmp_path) == []


def test_export_of_the_open_project_keeping_deleted_points(bundle, tmp_path: Path) -> None:
    path, project, cache = bundle
    out = tmp_path / "all.laz"
    result = command("run_export", {"input": str(project.copc), "output": str(out), "format": "laz", "origin": ORIGIN,
                                    "groups": GROUPS, "overlay": str(project.overlay), "seg": str(project.seg),
                                    "keepDeleted": True}, cache)
    assert result["ok"] and result["output"] == "all.laz" and result["deleted"] == 0, result
    np.testing.assert_array_equal(np.asarray(laspy.read(out).classification), project.expected)


def test_export_over_the_project_is_refused(bundle) -> None:
    path, _, cache = bundle
    before = path.read_bytes()
    result = command("run_batch_export", {"project": str(path), "output": str(path), "format": "copc"}, cache)
    assert result["error"].startswith("出力先が入力ファイルまたは開いているプロジェクトと同じです")
    assert path.read_bytes() == before


IMPORTER = REPO / "resources" / "tools" / "convert_copc.py"


@pytest.mark.skipif(not IMPORTER.exists(), reason="the import tool is not here")
def test_a_las_file_imported_edited_and_exported_in_every_format(tmp_path: Path) -> None:
    cache = tmp_path / "cache"
    src = tmp_path / "site.las"
    header = laspy.LasHeader(version="1.4", point_format=7)
    header.scales, header.offsets = np.array([0.001] * 3), np.array([500000.0, 4000000.0, 0.0])
    las = laspy.LasData(header)
    rng = np.random.default_rng(8)
    n = 20_000
    las.x, las.y, las.z = (500000.0 + rng.uniform(0, 200, n), 4000000.0 + rng.uniform(0, 200, n), rng.uniform(0, 30, n))
    las.classification = rng.choice([1, 2, 6], n)
    las.intensity = rng.integers(0, 65536, n)
    las.red, las.green, las.blue = (rng.integers(0, 256, n) * 257 for _ in range(3))
    las.write(src)
    bundle = tmp_path / "site.pcproj"
    imported = command("run_import", {"inputs": [str(src)], "projectPath": str(bundle)}, cache)
    assert imported["ok"] and imported["points"] == n, imported
    assert "error" not in command("save_project_edit", {"path": str(bundle), "project": {
        "classes": {}, "editLog": GROUPS[:2], "origin": ORIGIN}}, cache)
    copc = laspy.read(imported["copc"])
    expected = np.array(copc.classification, dtype=np.uint8)
    tavrel._replay_numpy(copc.x, copc.y, copc.z, np.asarray(copc.intensity, float), expected, ORIGIN, GROUPS[:2], None)
    keep = ~np.isin(expected, (64, 65))
    assert 0 < keep.sum() < n
    for fmt in ("copc", "las", "laz", "e57"):
        out = tmp_path / f"site_out.{fmt}"
        result = command("run_batch_export", {"project": str(bundle), "output": str(out), "format": fmt}, cache)
        assert result["ok"] and result["kept"] == int(keep.sum()), result
        if fmt == "e57":
            scan = pye57.E57(str(out)).read_scan(0, colors=True, ignore_missing_fields=True)
            np.testing.assert_array_equal(scan["cartesianX"], np.asarray(copc.x)[keep])
            np.testing.assert_array_equal(scan["colorRed"], np.asarray(copc.red)[keep] // 257)
        else:
            back = laspy.read(out)
            np.testing.assert_array_equal(np.asarray(back.classification), expected[keep])
            np.testing.assert_array_equal(np.asarray(back.X), np.asarray(copc.X)[keep])

"""The import through the program itself: lumivex-cmd's run_import_check and run_import start
the real launcher (resources/tools/convert_copc.py) on the samples and a merge."""
from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import sample_data
from ovitra.tests.copc_check import ROOT, check_copc
from ovitra.tests.point_files import cloud, e57, las
from ovitra.tests.test_convert import REFUSED, SAMPLE_FILES

CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")


def command(name: str, args: dict, cache) -> dict:
    proc = subprocess.run([str(CLI), name, json.dumps(args)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "XDG_CACHE_HOME": str(cache)})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


# One LAS, one LAZ, a COPC file (copied, not converted), an E57 with a pose, a real E57 scan and a
# merge by default; every other sample the validation accepts with --slow.
CORE = {"simple.las", "simple.laz", "simple.copc.laz", "translationWithoutRotation.e57", "pumpAVisualReferenceImage.e57"}
CASES = {
    **{p.name: pytest.param([p], marks=() if p.name in CORE else pytest.mark.slow)
       for p in sample_data.found(*SAMPLE_FILES) if p.name not in REFUSED},
    "several merged": pytest.param([sample_data.path("las/simple.las"), sample_data.path("las/simple.laz")],
                                   marks=sample_data.needs("las/simple.las", "las/simple.laz")),
}


@pytest.mark.parametrize("inputs", CASES.values(), ids=CASES.keys())
def test_check_then_import(inputs, tmp_path):
    paths = [str(p) for p in inputs]
    check = command("run_import_check", {"inputs": paths}, tmp_path / "cache")
    assert check["ok"] is True and [f["name"] for f in check["files"]] == [p.name for p in inputs]
    project = tmp_path / "p.pcproj"
    result = command("run_import", {"inputs": paths, "projectPath": str(project)}, tmp_path / "cache")
    assert result["ok"] is True and project.is_file()
    # A single COPC input is copied by the program itself, read by the tool and counted from its header.
    assert result["points"] == check["total_points"]
    check_copc(result["copc"], inputs)
    assert sorted(os.listdir(os.path.dirname(result["copc"]))) == ["data.copc.laz"]


@pytest.mark.parametrize("sample", sample_data.cases(*(f"las/{name}" for name in sorted(REFUSED))))
def test_refused_import_returns_the_tool_error(sample, tmp_path):
    path, name = str(sample), sample.name
    with pytest.raises(AssertionError, match=REFUSED[name]):
        command("run_import", {"inputs": [path], "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "cache")
    check = command("run_import_check", {"inputs": [path]}, tmp_path / "cache")
    assert check["ok"] is False and REFUSED[name] in check["errors"][0]
    assert not (tmp_path / "p.pcproj").exists()


@sample_data.needs("las/simple.copc.laz")
def test_a_copc_input_cut_short_is_refused_before_a_bundle_is_written(tmp_path):
    sample = sample_data.path("las/simple.copc.laz")
    cut = tmp_path / "cut.copc.laz"
    cut.write_bytes(sample.read_bytes()[:-100])  # the hierarchy lies at the end
    with pytest.raises(AssertionError, match="コピー失敗: cut.copc.laz: COPC ファイルではありません（ファイルが途中で切れています）"):
        command("run_import", {"inputs": [str(cut)], "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "cache")
    assert not (tmp_path / "p.pcproj").exists()


@sample_data.needs("las/extrabytes.las")
def test_batch_import_reports_dropped_extra_dimensions(tmp_path):
    project = tmp_path / "p.pcproj"
    result = command("run_batch_import", {"input": str(sample_data.path("las/extrabytes.las")), "projectPath": str(project)},
                     tmp_path / "cache")
    assert result["ok"] is True and result["points"] == 1065 and project.is_file()
    assert result["dropped_extra"] == ["Colors", "Reserved", "Flags", "Intensity", "Time"]


def _classed(folder, name: str, seed: int, codes: dict[int, int]):
    """A LAS file whose points carry these classes (code -> count), shuffled."""
    classes = np.random.default_rng(seed).permutation(np.repeat(list(codes), list(codes.values())).astype(np.uint8))
    return las(folder / name, cloud(len(classes), seed), classes=classes)


# What the import replies hold of the classes: every input point counted by its class code,
# on either conversion route; an E57 has no classes (all 0); a copied COPC has no count.
COUNTED = {
    "one LAS": ([{2: 700, 6: 250, 7: 40, 64: 10}], {}, {"2": 700, "6": 250, "7": 40, "64": 10}),
    "two merged": ([{1: 300, 2: 100}, {2: 50, 9: 20, 18: 5}], {}, {"1": 300, "2": 150, "9": 20, "18": 5}),
    "two merged by the stage layer": ([{1: 300, 2: 100}, {2: 50, 9: 20, 18: 5}], {"LV_CONVERT_PDAL": "1"},
                                      {"1": 300, "2": 150, "9": 20, "18": 5}),
    "an E57 scan": ([], {}, {"0": 500}),
    "a COPC file copied": pytest.param([sample_data.path("las/simple.copc.laz")], {}, None,
                                       marks=sample_data.needs("las/simple.copc.laz")),
}


@pytest.mark.parametrize("inputs, env, classes", COUNTED.values(), ids=COUNTED.keys())
def test_the_import_replies_count_the_points_per_class(inputs, env, classes, tmp_path, monkeypatch):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    paths = [str(p if isinstance(p, Path) else _classed(tmp_path, f"in{i}.las", i + 1, p)) for i, p in enumerate(inputs)]
    paths = paths or [str(e57(tmp_path / "scan.e57", cloud(500, 9)))]
    imported = command("run_import", {"inputs": paths, "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "cache")
    assert imported["classes"] == classes
    if classes is not None:
        assert sum(classes.values()) == imported["points"]
    if len(paths) == 1:
        batch = command("run_batch_import", {"input": paths[0], "projectPath": str(tmp_path / "b.pcproj")}, tmp_path / "cache")
        assert batch["classes"] == classes

"""The import through the program itself: lumivex-cmd's run_import_check and run_import start
the real launcher (resources/tools/convert_copc.py) on the samples and a merge."""
from __future__ import annotations

import json
import os
import subprocess

import pytest

from ovitra.tests.copc_check import ROOT, SAMPLES, check_copc

CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")


def command(name: str, args: dict, cache) -> dict:
    proc = subprocess.run([str(CLI), name, json.dumps(args)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "XDG_CACHE_HOME": str(cache)})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


CASES = {
    "one LAS": [SAMPLES / "las" / "simple.las"],
    "one LAZ": [SAMPLES / "las" / "simple.laz"],
    "several merged": [SAMPLES / "las" / "simple.las", SAMPLES / "las" / "simple.laz"],
    "an E57 with a pose": [SAMPLES / "e57" / "translationWithoutRotation.e57"],
    "a real E57 scan": [SAMPLES / "e57" / "pumpAVisualReferenceImage.e57"],
}


@pytest.mark.parametrize("inputs", CASES.values(), ids=CASES.keys())
def test_check_then_import(inputs, tmp_path):
    paths = [str(p) for p in inputs]
    check = command("run_import_check", {"inputs": paths}, tmp_path / "cache")
    assert check["ok"] is True and [f["name"] for f in check["files"]] == [p.name for p in inputs]
    project = tmp_path / "p.pcproj"
    result = command("run_import", {"inputs": paths, "projectPath": str(project)}, tmp_path / "cache")
    assert result["ok"] is True and result["points"] == check["total_points"] and project.is_file()
    check_copc(result["copc"], inputs)
    assert sorted(os.listdir(os.path.dirname(result["copc"]))) == ["data.copc.laz"]


def test_refused_import_returns_the_tool_error(tmp_path):
    with pytest.raises(AssertionError, match="フィート"):
        command("run_import", {"inputs": [str(SAMPLES / "las" / "autzen_trim.laz")],
                               "projectPath": str(tmp_path / "p.pcproj")}, tmp_path / "cache")
    check = command("run_import_check", {"inputs": [str(SAMPLES / "las" / "autzen_trim.laz")]}, tmp_path / "cache")
    assert check["ok"] is False and "フィート" in check["errors"][0]

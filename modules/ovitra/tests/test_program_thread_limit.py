"""The tiled import through the program (run_import, the real convert_copc.py) where OpenMP gives
its parallel regions fewer threads than they ask for: every point is kept, in the same file the
machine's threads write."""
from __future__ import annotations

from pathlib import Path

import pytest

from ovitra.tests.test_program import command
from synthcloud import generate

POINTS = 300_000


@pytest.fixture(scope="module")
def scan(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("tiled_threads") / "scan.las"
    generate(path, POINTS, seed=4)
    return path


def imported(scan: Path, folder: Path) -> dict:
    result = command("run_import", {"inputs": [str(scan)], "projectPath": str(folder / "p.pcproj")}, folder / "cache")
    assert result["ok"] is True and result["points"] == POINTS, result
    return result


@pytest.mark.parametrize("setting", [{"OMP_THREAD_LIMIT": "1"}, {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "2"}],
                         ids=["limit-1", "dynamic-limit-2"])
def test_a_tiled_import_on_fewer_threads_keeps_every_point(scan, setting, tmp_path, monkeypatch):
    monkeypatch.setenv("LV_TILE_POINTS", "50000")  # six tiles' worth: the tiled build
    default = imported(scan, tmp_path / "default")
    for name, value in setting.items():
        monkeypatch.setenv(name, value)
    fewer = imported(scan, tmp_path / "fewer")
    assert Path(fewer["copc"]).read_bytes() == Path(default["copc"]).read_bytes()

"""python -m heskin FILE."""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import sample_data


def _run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "heskin", *args], capture_output=True, text=True, timeout=60)


@sample_data.needs("las/simple_with_page.copc.laz")
def test_summary_of_sample() -> None:
    done = _run(str(sample_data.path("las/simple_with_page.copc.laz")))
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(None, 1) for line in done.stdout.splitlines() if not line.startswith(("min", "max", "empty")))
    assert lines["points"].startswith("1065 ") and lines["format"].startswith("7, 36 bytes")
    assert lines["nodes"] == "65"


def test_not_a_copc_file_fails_with_message(tmp_path: Path) -> None:
    bad = tmp_path / "x.laz"
    bad.write_bytes(b"nope")
    done = _run(str(bad))
    assert done.returncode == 1 and "COPC ファイルではありません" in done.stderr
    assert _run().returncode == 2


@sample_data.needs("las/simple.copc.laz")
def test_layout_needs_no_lazrs_and_points_fail_at_first_item() -> None:
    sample = sample_data.path("las/simple.copc.laz")
    code = f"""
import sys
sys.modules["lazrs"] = None  # as if lazrs were not installed
import heskin
layout = heskin.read_layout({str(sample)!r})
gen = heskin.node_reader({str(sample)!r}, layout)
try:
    next(gen)
except ImportError:
    print(len(layout["nodes"]), "import error at first item")
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "65 import error at first item", done.stderr

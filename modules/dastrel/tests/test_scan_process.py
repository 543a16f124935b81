"""The E57 scan's writing process: a writer that fails or a worker that dies ends the export
with a failed write of the output, never a hang, and a worker whose caller is gone ends."""
from __future__ import annotations

import os
from pathlib import Path

import failure_texts
import numpy as np
import pytest
import safe_files

from dastrel._scan_process import ScanProcess, ScanProcessError


def _hand_over(scan: ScanProcess, points: int) -> None:
    slot, block = scan.block()
    for column in block.values():
        column[:points] = 7
    scan.write(slot, points, np.full(3, 7.0), np.full(3, 7.0))


def _kill_worker(scan: ScanProcess) -> None:
    scan._proc.kill()
    scan._proc.wait()


@pytest.mark.parametrize("where, fault", [
    ("missing/out.e57", None),
    ("out.e57", _kill_worker),
], ids=["folder-missing", "worker-killed"])
def test_a_failed_writer_is_a_failed_write_of_the_output(tmp_path: Path, where: str, fault) -> None:
    out = tmp_path / where
    scan = ScanProcess(str(out), True, True, 1, 100)
    if fault is not None:
        fault(scan)
    with pytest.raises(ScanProcessError) as caught:
        for _ in range(3):  # both blocks handed over, then one waited for
            _hand_over(scan, 100)
        scan.close()
    scan.abandon()
    files = failure_texts.ToolFiles(("in.copc.laz",), str(out), "エクスポート")
    assert failure_texts.describe(caught.value, files) == "「out.e57」を書き出せません"


def test_the_worker_ends_when_its_caller_is_gone(tmp_path: Path) -> None:
    scan = ScanProcess(str(tmp_path / "out.e57"), True, False, 0, 100)
    _hand_over(scan, 50)
    proc = scan._proc
    proc.stdin.close()  # what a killed caller leaves
    assert proc.wait(timeout=30) is not None
    scan.abandon()


def test_the_scan_goes_into_the_file_the_caller_made_whatever_its_name(tmp_path: Path) -> None:
    """libe57 takes a path as UTF-8 text; a name in another encoding (EUC-JP bytes here) would
    be another file to it, or none, and the caller's file would go into place empty."""
    out = os.fsdecode(os.fsencode(tmp_path) + "/書き出し".encode("euc_jp") + b".e57")
    os.close(safe_files.create_exclusive(out))
    scan = ScanProcess(out, True, True, 1, 100)
    _hand_over(scan, 100)
    scan.close()
    with open(out, "rb") as written:
        assert written.read(8) == b"ASTM-E57"
    assert os.listdir(tmp_path) == [os.path.basename(out)]

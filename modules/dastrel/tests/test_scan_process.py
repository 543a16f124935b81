"""The E57 scan's writing process: a writer that fails or a worker that dies ends the export
with a failed write of the output (or, a worker that died as one short of memory dies, with
the memory), never a hang, and a worker whose caller is gone ends."""
from __future__ import annotations

import os
import signal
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


def _signal_worker(signal_number: int, said_before: bytes = b""):
    def fault(scan: ScanProcess) -> None:
        os.write(scan._proc.ending.errors, said_before)
        scan._proc.send_signal(signal_number)
        scan._proc.wait()
    return fault


FILES = failure_texts.ToolFiles(("in.copc.laz",), "out.e57", "エクスポート")
FAILED_WRITE = "「out.e57」を書き出せません"
ENDED = "「in.copc.laz」のエクスポート中に、ツールのプロセスが異常終了しました（シグナル {}）"


@pytest.mark.parametrize("where, fault, said", [
    ("missing/out.e57", None, FAILED_WRITE),
    # A writer's end says its signal, and memory only where it shows: Rust and C++ abort after
    # saying that an allocation failed.
    ("out.e57", _signal_worker(signal.SIGTERM), ENDED.format("SIGTERM")),
    ("out.e57", _signal_worker(signal.SIGABRT), ENDED.format("SIGABRT")),
    ("out.e57", _signal_worker(signal.SIGABRT, b"memory allocation of 264 bytes failed\n"),
     failure_texts.describe(MemoryError(), FILES)),
    ("out.e57", _signal_worker(signal.SIGKILL), ENDED.format("SIGKILL")),
], ids=["folder-missing", "worker-terminated", "worker-aborted", "worker-aborted-after-a-refused-allocation",
        "worker-killed"])
def test_a_writer_that_ends_is_a_failed_write_or_what_its_end_shows(tmp_path: Path, where: str, fault, said: str) -> None:
    out = tmp_path / where
    if fault is not None:
        os.close(safe_files.create_exclusive(out))
    scan = ScanProcess(str(out), True, True, 1, 100)
    if fault is not None:
        fault(scan)
    with pytest.raises((ScanProcessError, MemoryError, failure_texts.ProcessEnded)) as caught:
        for _ in range(3):  # both blocks handed over, then one waited for
            _hand_over(scan, 100)
        scan.close()
    scan.abandon()
    assert failure_texts.describe(caught.value, FILES) == said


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

"""Errors as the system, the stage layer and the codecs raise them, told as one Japanese
sentence naming the file (or folder, or parameter) and what is wrong."""
from __future__ import annotations

import errno
import os

import pytest

import failure_texts
import safe_files
from failure_texts import _disk
from heskin import CopcError
from pointstages import StageError

FILES = failure_texts.ToolFiles(("/data/in.copc.laz", "/data/job.json"), "/out/site.laz", "エクスポート")


def _raised_from(outer: BaseException, inner: BaseException) -> BaseException:
    try:
        try:
            raise inner
        except BaseException:
            raise outer from None
    except BaseException as e:
        return e


CASES = [
    ("disk-full-temporary", OSError(errno.ENOSPC, "No space left on device", "/out/site.laz.tmp"),
     "ディスクの空きが足りないため、フォルダ /out に書き込めません"),
    ("disk-full-without-a-name", OSError(errno.ENOSPC, "No space left on device"),
     "ディスクの空きが足りないため、フォルダ /out に書き込めません"),
    ("disk-full-spill", OSError(errno.EDQUOT, "Disk quota exceeded", "/out/site.laz.tiles/3-4.bin"),
     "ディスクの空きが足りないため、フォルダ /out に書き込めません"),
    ("read-only-hidden-sibling", OSError(errno.EROFS, "Read-only file system", "/out/.site.laz.0123abcd.tmp"),
     "フォルダ /out は読み取り専用のため書き込めません"),
    ("folder-missing", FileNotFoundError(errno.ENOENT, "No such file or directory", "/out/site.laz.tmp"),
     "書き込み先のフォルダ /out がありません"),
    ("folder-not-writable", PermissionError(errno.EACCES, "Permission denied", "/out/site.laz.tmp"),
     "フォルダ /out に書き込む権限がありません"),
    ("input-missing", FileNotFoundError(errno.ENOENT, "No such file or directory", "/data/in.copc.laz"),
     "「in.copc.laz」が見つかりません"),
    ("input-unreadable", PermissionError(errno.EACCES, "Permission denied", "/data/job.json"), "「job.json」を読む権限がありません"),
    ("input-device-error", OSError(errno.EIO, "Input/output error", "/data/in.copc.laz"),
     "「in.copc.laz」の読み書き中に装置のエラーが起きました"),
    ("sidecar-is-a-fifo", safe_files.NotRegularFile("/out/site.laz.classes.json"), "「site.laz.classes.json」は通常のファイルではありません"),
    ("another-export", safe_files.TemporaryInUse("/out/site.laz.tmp"),
     "別のエクスポートが「site.laz」を書き出している最中です。終わってから、もう一度実行してください"),
    ("stage-keeps-the-system-error", _raised_from(StageError("writers.copc: Unable to write '/out/site.laz': [Errno 28] No space"),
                                                  OSError(errno.ENOSPC, "No space left on device")),
     "ディスクの空きが足りないため、フォルダ /out に書き込めません"),
    ("not-las", StageError("readers.las: '/data/in.copc.laz': not a LAS file (no LASF signature and header)"),
     "「in.copc.laz」は LAS・LAZ・COPC のファイルではありません"),
    ("cut-short", StageError("header states 52119 points but the file holds only 26055 (cut short, or a wrong count)"),
     "「in.copc.laz」は途中で切れているか、ヘッダの点数と中身が合いません"),
    ("zero-scale", StageError("scale_y is 0.0: coordinates would be lost"),
     "「in.copc.laz」のヘッダの座標の倍率（scale_y）が 0.0 のため、座標を読めません"),
    ("damaged-chunk", StageError("readers.copc: 'other.laz': LAZ chunk at byte 4096 states layers of 9 bytes in a chunk of 4"),
     "「other.laz」の圧縮された点データが壊れています"),
    ("option-count", StageError("filters.outlier: option 'min_k' must be a whole number of at least 1, not 0"),
     "パラメータ「min_k」には 1 以上の整数を指定してください（指定値: 0）"),
    ("option-type", StageError("filters.smrf: option 'slope' cannot take the value 'steep' (float expected)"),
     "パラメータ「slope」に 'steep' は指定できません"),
    ("codec-write", RuntimeError("IoError: Failed to call write"), "「site.laz」を書き出せません"),
    ("copc-reader", CopcError("LAS ではない"), "「in.copc.laz」を読めません（LAS ではない）"),
    ("copc-reader-in-a-stage", StageError("readers.copc: '/data/other.copc.laz': ノードのチャンクが壊れている（レイヤー長がチャンクを超える）"),
     "「other.copc.laz」を読めません（ノードのチャンクが壊れている（レイヤー長がチャンクを超える））"),
    ("own-text", ValueError("オーバーレイの点数が入力と不一致: overlay=3 input=4"), "オーバーレイの点数が入力と不一致: overlay=3 input=4"),
    ("missing-job-key", KeyError("origin"), "'origin'"),
    ("out-of-memory", MemoryError(), failure_texts.describe(MemoryError(), FILES)),
    ("a-bug", AttributeError("'NoneType' object has no attribute 'shape'"), "「in.copc.laz」の処理中に予期しないエラーが起きました"),
]


@pytest.mark.parametrize("error, sentence", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_told_as_one_sentence(error: BaseException, sentence: str) -> None:
    assert failure_texts.describe(error, FILES) == sentence


class CodecError(RuntimeError):
    """What a codec raises when the write under it failed: the system's errno is gone."""


@pytest.mark.parametrize("free, told_full", [(0, True), (4096, True), (64 << 20, False)], ids=["none", "a-page", "plenty"])
def test_a_write_failure_on_a_full_disk_is_told_as_such(monkeypatch: pytest.MonkeyPatch, tmp_path, free: int,
                                                       told_full: bool) -> None:
    monkeypatch.setattr(_disk, "free_bytes", lambda folder: free)
    target = str(tmp_path / "site.laz.tmp")
    with pytest.raises(BaseException) as raised:
        with failure_texts.writing(target):
            raise CodecError("Failed to call flush")
    assert isinstance(raised.value, failure_texts.DiskFull) is told_full
    files = failure_texts.ToolFiles((), str(tmp_path / "site.laz"))
    said = failure_texts.describe(raised.value, files)
    assert said == (f"ディスクの空きが足りないため、フォルダ {tmp_path} に書き込めません" if told_full else "「site.laz」を書き出せません")


def test_an_error_that_carries_the_system_error_is_left_as_it_is(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_disk, "free_bytes", lambda folder: 0)
    error = OSError(errno.EIO, os.strerror(errno.EIO), "/out/x")
    with pytest.raises(OSError) as raised:
        with failure_texts.writing("/out/x"):
            raise error
    assert raised.value is error

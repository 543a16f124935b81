"""Errors as the system, the stage layer and the codecs raise them, told as one Japanese
sentence naming the file (or folder, or parameter) and what is wrong."""
from __future__ import annotations

import errno
import json
import os
import resource
import signal
import subprocess
import sys
from collections.abc import Iterator

import pytest

import failure_texts
import safe_files
import tool_settings
from failure_texts import _disk
from failure_texts._concerns import Role
from heskin import CopcError
from pointstages import StageError

FILES = failure_texts.ToolFiles(("/data/in.copc.laz", "/data/job.json"), "/out/site.laz", "エクスポート")


def _marked(error: Exception, path: str, role: Role) -> Exception:
    """`error` as it leaves a reader of `path` in `role`."""
    try:
        with failure_texts.concerning(path, role):
            raise error
    except Exception as e:
        return e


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
    ("own-text", ValueError("ヒエラルキーの点数合計が入力と不一致: 10 != 12"),
     "「in.copc.laz」をエクスポートできません。ヒエラルキーの点数合計が入力と不一致: 10 != 12"),
    ("own-text-naming-its-file", ValueError("job.json: 何かが足りません"), "job.json: 何かが足りません"),
    ("own-parameter-text", ValueError("パラメータ「voxel」には数を指定してください（指定値: \"x\"）"),
     "パラメータ「voxel」には数を指定してください（指定値: \"x\"）"),
    ("setting", tool_settings.SettingError("設定（環境変数）LV_GRID の値「x」は使えません。"), "設定（環境変数）LV_GRID の値「x」は使えません。"),
    ("overlay-reader", _marked(ValueError("不正なオーバーレイファイル（magic不一致）"), "/data/classes.ovl", failure_texts.OVERLAY),
     "「classes.ovl」（分類の結果）を使えません（分類の結果のファイルではありません）。分類の処理をやり直してください"),
    ("overlay-header-not-json", _marked(json.JSONDecodeError("Expecting value", "{", 1), "/data/classes.ovl", failure_texts.OVERLAY),
     "「classes.ovl」（分類の結果）を使えません（中身が壊れています）。分類の処理をやり直してください"),
    ("segment-without-points", _marked(KeyError("points"), "/data/pieces.seg", failure_texts.SEGMENT),
     "「pieces.seg」（樹木分割の結果）を使えません（中身が壊れています）。樹木分割をやり直してください"),
    # Counts that differ say which file is not whose, never the counts.
    ("overlay-of-other-points", failure_texts.other_points("/data/classes.ovl", failure_texts.OVERLAY),
     "「classes.ovl」（分類の結果）を使えません（この点群のものではありません）。分類の処理をやり直してください"),
    ("segment-file-of-other-points", failure_texts.other_points("/data/pieces.seg", failure_texts.SEGMENT),
     "「pieces.seg」（樹木分割の結果）を使えません（この点群のものではありません）。樹木分割をやり直してください"),
    ("points-unlike-the-header", failure_texts.cut_or_miscounted("/data/other.copc.laz"),
     "「other.copc.laz」を読めません（途中で切れているか、ヘッダの点数と中身が合いません）"),
    ("marked-file-missing", _marked(FileNotFoundError(errno.ENOENT, "No such file", "/data/classes.ovl"), "/data/classes.ovl",
                                    failure_texts.OVERLAY), "「classes.ovl」が見つかりません"),
    ("grid-of-smrf", StageError("filters.smrf: cell の格子 は 33554432 セル以下 が必要ですが、3342130001.000000 × 4635730000.000000 セル です"),
     "「in.copc.laz」の範囲に対してパラメータ「cell」が小さすぎるため、格子が大きくなりすぎて処理できません。「cell」を大きくしてください"),
    ("grid-of-csf", StageError("filters.csf: resolution の格子 は 33554432 セル以下 が必要ですが、3.000000 × 4.0e10 セル です"),
     "「in.copc.laz」の範囲に対してパラメータ「resolution」が小さすぎるため、格子が大きくなりすぎて処理できません。"
     "「resolution」を大きくしてください"),
    ("grid-of-elm", StageError("filters.elm: cell の格子 は 33554432 セル以下 が必要ですが、8000.000000 × 8000.000000 セル です"),
     "「in.copc.laz」の範囲が広すぎるため、低い外れ点の除去（ELM）の格子を作れません。ELM を使わずに実行してください"),
    ("core-refusal-of-a-stage", StageError("filters.outlier: k は 1 以上 が必要ですが、0 です"),
     "「in.copc.laz」をエクスポートできません。k は 1 以上 が必要ですが、0 です"),
    ("missing-job-key", KeyError("origin"), "「in.copc.laz」をエクスポートできません。ジョブファイルに「origin」がありません"),
    ("out-of-memory", MemoryError(), failure_texts.describe(MemoryError(), FILES)),
    # Under an address-space limit a map, an allocation or a thread's stack is refused.
    ("map-refused", OSError(errno.ENOMEM, "Cannot allocate memory"), failure_texts.describe(MemoryError(), FILES)),
    ("map-refused-in-a-stage", _raised_from(StageError("readers.copc: out of room"), OSError(errno.ENOMEM, "Cannot allocate memory")),
     failure_texts.describe(MemoryError(), FILES)),
    ("thread-refused", RuntimeError("can't start new thread"), failure_texts.describe(MemoryError(), FILES)),
    ("library-unmapped", ImportError("/env/lazrs/lazrs.so: failed to map segment from shared object"),
     failure_texts.describe(MemoryError(), FILES)),
    ("a-bug", AttributeError("'NoneType' object has no attribute 'shape'"), "「in.copc.laz」の処理中に予期しないエラーが起きました"),
    # A process of the run ended by a signal: by the input it read, else the run's.
    ("reader-ended", failure_texts.ProcessEnded(signal.SIGSEGV, "/data/job.json"),
     "「job.json」のエクスポート中に、ツールのプロセスが異常終了しました（シグナル SIGSEGV）"),
    ("writer-ended", failure_texts.ProcessEnded(signal.SIGABRT, "/out/.site.laz.0123abcd.tmp"),
     "「in.copc.laz」のエクスポート中に、ツールのプロセスが異常終了しました（シグナル SIGABRT）"),
]


@pytest.mark.parametrize("error, sentence", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_told_as_one_sentence(error: BaseException, sentence: str) -> None:
    assert failure_texts.describe(error, FILES) == sentence


# A conversion's working copy, in a folder the program made for it and removes with a failed run.
WORKING = failure_texts.ToolFiles(("/data/in.laz", "/data/scan.e57"), "/cache/7/copc-0/data.copc.laz", "変換", "/cache/7")
WORKING_CASES = [
    ("disk-full-staging", OSError(errno.ENOSPC, "No space left on device", "/cache/7/copc-0/data.copc.laz.tmp/in1.las"),
     "ディスクの空きが足りないため、フォルダ /cache/7 に書き込めません"),
    ("disk-full-without-a-name", OSError(errno.ENOSPC, "No space left on device"),
     "ディスクの空きが足りないため、フォルダ /cache/7 に書き込めません"),
    ("read-only", OSError(errno.EROFS, "Read-only file system", "/cache/7/copc-0/data.copc.laz.tmp"),
     "フォルダ /cache/7 は読み取り専用のため書き込めません"),
    ("folder-gone", FileNotFoundError(errno.ENOENT, "No such file or directory", "/cache/7/copc-0/data.copc.laz.tmp"),
     "「in.laz」を変換できません。作業用のフォルダが途中でなくなりました"),
    ("input-missing", FileNotFoundError(errno.ENOENT, "No such file or directory", "/data/scan.e57"), "「scan.e57」が見つかりません"),
]


@pytest.mark.parametrize("error, sentence", [c[1:] for c in WORKING_CASES], ids=[c[0] for c in WORKING_CASES])
def test_a_working_copy_is_told_by_a_folder_that_stays(error: BaseException, sentence: str) -> None:
    assert failure_texts.describe(error, WORKING) == sentence


class CodecError(RuntimeError):
    """What a codec raises when the write under it failed: the system's errno is gone."""


@pytest.fixture
def limited_to_a_mebibyte() -> Iterator[None]:
    """This process under a file-size limit of 1 MiB (a write stops there, SIGXFSZ ignored)."""
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, before[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)


def _lost_at_the_limit(tmp_path) -> BaseException:
    """A codec's error once the file it wrote reached the limit."""
    target = tmp_path / "site.laz.tmp"
    target.write_bytes(bytes(1 << 20))
    try:
        with failure_texts.writing(str(target)):
            raise CodecError("Failed to call write")
    except OSError as e:
        return e


LIMIT = "このセッションのファイルサイズの上限 1 MiB を超えます"


@pytest.mark.parametrize("error, files, sentence", [
    (lambda tmp_path: OSError(errno.EFBIG, "File too large"), failure_texts.ToolFiles((), "/out/site.laz", "エクスポート"),
     f"「site.laz」を書き込めません（{LIMIT}）"),
    (_lost_at_the_limit, None, f"「site.laz」を書き込めません（{LIMIT}）"),
    (lambda tmp_path: OSError(errno.EFBIG, "File too large", "/cache/7/copc-0/data.copc.laz.tmp/build.copc.laz"), WORKING,
     f"「in.laz」を変換できません（作業用のファイルが{LIMIT}）"),
], ids=["output", "codec-lost-the-error", "working-copy"])
def test_past_the_file_size_limit_the_limit_is_told(limited_to_a_mebibyte, tmp_path, error, files, sentence) -> None:
    files = files or failure_texts.ToolFiles((), str(tmp_path / "site.laz"), "エクスポート")
    assert failure_texts.describe(error(tmp_path), files) == sentence
    assert failure_texts.fault_phrase(OSError(errno.EFBIG, "File too large"), files) == LIMIT


# A library on a mount that forbids running code, which the loader cannot map as it cannot under
# an address-space limit: told by its path, not as memory.
NOEXEC_LOAD = """
import ctypes, shutil, sys, _ctypes
import failure_texts
copy = shutil.copy(_ctypes.__file__, sys.argv[1])
try:
    ctypes.CDLL(copy)
except OSError as e:
    print(failure_texts.describe(e, failure_texts.ToolFiles()))
    print(failure_texts.fault_phrase(ImportError(str(e)), failure_texts.ToolFiles()))
"""


def test_a_library_on_a_noexec_mount_is_named_not_memory(tmp_path) -> None:
    mount = tmp_path / "mnt"
    mount.mkdir()
    run = subprocess.run(["unshare", "-rm", "sh", "-ec", f'mount -t tmpfs -o noexec tmpfs "{mount}"\nexec "$@"', "sh",
                          sys.executable, "-c", NOEXEC_LOAD, str(mount / "lib.so")], capture_output=True, text=True)
    if run.returncode != 0 and "unshare" in run.stderr:
        pytest.skip(f"no mount namespace here: {run.stderr.strip()}")
    sentence = (f"ライブラリ「{mount}/lib.so」を読み込めません（failed to map segment from shared object）。"
                f"フォルダ {mount} は実行を許さない設定（noexec）でマウントされています")
    assert run.stdout.splitlines() == [sentence, sentence], run.stderr


# A child that says its words, then ends by the signal given, or exits with 1 (signal 0).
CHILD_ENDING = ("import os, sys; sys.stderr.write(sys.argv[1]); sys.stderr.flush(); "
                "os.kill(os.getpid(), int(sys.argv[2])) if int(sys.argv[2]) else sys.exit(1)")
THREAD_POOL_REFUSED = "The global thread pool has not been initialized.: ThreadPoolBuildError { kind: IOError }\n"


@pytest.mark.parametrize("says, number, told", [
    ("memory allocation of 264 bytes failed\n", signal.SIGABRT, MemoryError),
    ("terminate called after throwing an instance of 'std::bad_alloc'\n", signal.SIGABRT, MemoryError),
    ("assertion failed\n", signal.SIGABRT, failure_texts.ProcessEnded),
    ("", signal.SIGSEGV, failure_texts.ProcessEnded),
    # Killed while no out-of-memory kill was counted: by someone, not for memory.
    ("", signal.SIGKILL, failure_texts.ProcessEnded),
    # Under an address-space limit a thread pool's threads are refused first; the exit says so.
    (THREAD_POOL_REFUSED, 0, MemoryError),
    ("Traceback (most recent call last):\nValueError: x\n", 0, None),
], ids=["rust-allocation", "cxx-allocation", "other-abort", "crash", "killed", "threads-refused", "failed"])
def test_a_process_end_is_memory_only_where_it_shows(capfd, says: str, number: int, told: type | None) -> None:
    ending = failure_texts.Ending()
    child = subprocess.run([sys.executable, "-c", CHILD_ENDING, says, str(int(number))], stderr=ending.errors)
    cause = ending.cause(child.returncode, "/data/in.las")
    ending.close()
    if told is None:
        assert cause is None
    else:
        assert isinstance(cause, told)
    if told is failure_texts.ProcessEnded:
        assert (cause.signal, cause.path) == (number, "/data/in.las")
    assert capfd.readouterr().err == says  # passed on as the child wrote it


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


def _fifo(tmp_path) -> str:
    os.mkfifo(tmp_path / "pipe.las")
    return str(tmp_path / "pipe.las")


def _link_to_a_device(tmp_path) -> str:
    (tmp_path / "zero.las").symlink_to("/dev/zero")
    return str(tmp_path / "zero.las")


def _folder(tmp_path) -> str:
    (tmp_path / "out.las").mkdir()
    return str(tmp_path / "out.las")


def _file(tmp_path) -> str:
    (tmp_path / "site.las").write_bytes(b"LASF")
    return str(tmp_path / "site.las")


# A device, FIFO or socket is named by the path the user gave: by its last component alone it
# reads as a file of that name in some folder. Files and folders keep their names.
@pytest.mark.parametrize("make, whole_path", [
    (lambda tmp_path: "/dev/null", True), (_fifo, True), (_link_to_a_device, True),
    (_folder, False), (_file, False), (lambda tmp_path: str(tmp_path / "gone.las"), False),
], ids=["device", "fifo", "link-to-a-device", "folder", "file", "missing"])
def test_a_special_file_is_named_by_its_whole_path(tmp_path, make, whole_path: bool) -> None:
    path = make(tmp_path)
    name = path if whole_path else os.path.basename(path)
    files = failure_texts.ToolFiles((str(tmp_path / "in.copc.laz"),), path, "エクスポート")
    assert failure_texts.describe(safe_files.NotRegularFile(path), files) == f"「{name}」は通常のファイルではありません"
    assert failure_texts.file_name(path) == name

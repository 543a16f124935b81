"""What the system's file errors (OSError and its errno) mean to the user: one table, said
either as a sentence naming the file or folder, by what the run was doing with it (reading
one of its inputs, or writing its output into a folder), or as a phrase following a tool's
own words ("変換失敗: …")."""
from __future__ import annotations

import errno
import resource
from dataclasses import dataclass

import safe_files

from ._chain import chain
from ._files import ToolFiles, quoted

DISK_FULL = "ディスクの空きが足りないため、フォルダ {folder} に書き込めません"
READ_ONLY = "フォルダ {folder} は読み取り専用のため書き込めません"
NO_FOLDER = "書き込み先のフォルダ {folder} がありません"
# A working file's folder, which the program made for the run, gone while the run wrote it.
WORKING_FOLDER_GONE = "{file}を{work}できません。作業用のフォルダが途中でなくなりました"
NO_WRITE_PERMISSION = "フォルダ {folder} に書き込む権限がありません"
NO_READ_PERMISSION = "{file}を読む権限がありません"
NOT_FOUND = "{file}が見つかりません"
NOT_A_FILE = "{file}は通常のファイルではありません"
TOO_LARGE = "{file}を書き込めません（{too_large}）"
# A working file of the program's past the limit: the user's file it was made for is named.
WORKING_FILE_TOO_LARGE = "{file}を{work}できません（作業用のファイルが{too_large}）"
NAME_TOO_LONG = "{file}のパスが長すぎます"
DEVICE_ERROR = "{file}の読み書き中に装置のエラーが起きました"
TOO_MANY_OPEN = "開いているファイルが多すぎるため{file}を開けません"
IN_USE = "{file}は使用中です"
CANNOT_READ = "{file}を読み込めません"
CANNOT_WRITE = "{file}に書き込めません"
BUSY = "別の{work}が{file}を書き出している最中です。終わってから、もう一度実行してください"
# The phrase of an errno that has none of its own.
OTHER_PHRASE = "ファイルの読み書きに失敗しました（エラー番号 {errno}）"


@dataclass(frozen=True)
class SystemFault:
    """One errno: `reading` and `writing` name {file} or {folder}; `phrase` follows a tool's own
    words. A fault only writing meets (`writes`) concerns the run's output when the error names
    no file."""

    reading: str
    writing: str
    phrase: str = OTHER_PHRASE
    writes: bool = False


def _same(sentence: str, phrase: str = OTHER_PHRASE, writes: bool = False) -> SystemFault:
    return SystemFault(sentence, sentence, phrase, writes)


_PERMISSION = SystemFault(NO_READ_PERMISSION, NO_WRITE_PERMISSION, "ファイルまたはフォルダを使う権限がありません")
_TOO_MANY_OPEN = _same(TOO_MANY_OPEN, "同時に開けるファイルの数を超えました")
_IN_USE = _same(IN_USE)

SYSTEM_FAULTS: dict[int, SystemFault] = {
    errno.ENOSPC: _same(DISK_FULL, DISK_FULL, writes=True),
    errno.EDQUOT: _same(DISK_FULL, DISK_FULL, writes=True),
    errno.EROFS: _same(READ_ONLY, "書き込めない場所です（読み取り専用）", writes=True),
    errno.EFBIG: _same(TOO_LARGE, "{too_large}", writes=True),
    errno.ENAMETOOLONG: _same(NAME_TOO_LONG, "ファイル名が長すぎます"),
    errno.EIO: _same(DEVICE_ERROR, "ディスクの読み書きに失敗しました"),
    errno.EMFILE: _TOO_MANY_OPEN,
    errno.ENFILE: _TOO_MANY_OPEN,
    errno.EBUSY: _IN_USE,
    errno.ETXTBSY: _IN_USE,
    errno.ENOENT: SystemFault(NOT_FOUND, NO_FOLDER, "ファイルまたはフォルダが見つかりません"),
    errno.ENOTDIR: SystemFault(NOT_FOUND, NO_FOLDER, "フォルダの場所にファイルがあります"),
    errno.EACCES: _PERMISSION,
    errno.EPERM: _PERMISSION,
    # The system raises EISDIR as IsADirectoryError, told as a file that is not a regular one.
    errno.EISDIR: SystemFault(CANNOT_READ, CANNOT_WRITE, "ファイルの場所にフォルダがあります"),
    errno.ENOMEM: SystemFault(CANNOT_READ, CANNOT_WRITE, "メモリが足りません"),
}
_OTHER = SystemFault(CANNOT_READ, CANNOT_WRITE)


def _size_text(size: int) -> str:
    """A size as the user sets it: whole MiB or KiB where it is one, else bytes (B)."""
    for shift, unit in ((20, "MiB"), (10, "KiB")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return f"{size >> shift} {unit}"
    return f"{size} B"


def too_large() -> str:
    """What EFBIG means here, as the program says it: the session's file-size limit (ulimit -f)
    where one is set, else the most the file system takes in one file."""
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit != resource.RLIM_INFINITY:
        return f"このセッションのファイルサイズの上限 {_size_text(limit)} を超えます"
    return "ファイルシステムが扱えるファイルの大きさを超えます"


def _fault(error: OSError) -> SystemFault:
    return SYSTEM_FAULTS.get(error.errno or 0, _OTHER)


@dataclass(frozen=True)
class _Concerned:
    path: str | None  # as the error names it, else the run's output or main input
    shown: str  # the output for anything made for it, else path
    writing: bool


def _concerned(error: OSError, files: ToolFiles) -> _Concerned:
    fault = _fault(error)
    path = error.filename
    if path is None:
        path = files.output if fault.writes else files.main_input
    is_output = path is not None and files.is_output(path)
    shown = files.output if is_output else path if path is not None else "?"
    return _Concerned(path, shown, is_output or fault.writes)


def os_error_in(error: BaseException, *, with_errno: bool = False) -> OSError | None:
    """The system's error behind `error`: itself, or the one it was raised from or while
    handling (a stage keeps the system's error as its context); with_errno: only one that
    carries the system's error number."""
    return next((e for e in chain(error) if isinstance(e, OSError) and (e.errno is not None or not with_errno)), None)


def describe_os_error(error: OSError, files: ToolFiles) -> str:
    c = _concerned(error, files)
    if isinstance(error, safe_files.TemporaryInUse):
        return BUSY.format(work=files.work, file=quoted(c.shown))
    if isinstance(error, (safe_files.NotRegularFile, IsADirectoryError)):
        return NOT_A_FILE.format(file=quoted(c.path))  # the sidecar's place too: the file itself
    fault = _fault(error)
    sentence = fault.writing if c.writing else fault.reading
    working = bool(files.place) and files.is_output(c.shown)
    if sentence == NO_FOLDER and working:
        return WORKING_FOLDER_GONE.format(file=quoted(files.main_input or "?"), work=files.work)
    if sentence == TOO_LARGE and working:
        return WORKING_FILE_TOO_LARGE.format(file=quoted(files.main_input or "?"), work=files.work,
                                             too_large=too_large())
    return sentence.format(folder=files.folder_named(c.shown), file=quoted(c.shown), too_large=too_large())


def os_error_phrase(error: OSError, files: ToolFiles) -> str:
    """The error as a phrase following a tool's own words; a full disk names its folder."""
    return _fault(error).phrase.format(folder=files.folder_named(_concerned(error, files).shown), errno=error.errno,
                                       too_large=too_large())

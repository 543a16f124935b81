"""Sentences for the system's file errors (OSError and its errno), by what the run was doing
with the file: reading one of its inputs, or writing its output into a folder."""
from __future__ import annotations

import errno

import safe_files

from ._files import ToolFiles, folder_of, quoted

DISK_FULL = "ディスクの空きが足りないため、フォルダ {folder} に書き込めません"
READ_ONLY = "フォルダ {folder} は読み取り専用のため書き込めません"
NO_FOLDER = "書き込み先のフォルダ {folder} がありません"
NO_WRITE_PERMISSION = "フォルダ {folder} に書き込む権限がありません"
NO_READ_PERMISSION = "{file}を読む権限がありません"
NOT_FOUND = "{file}が見つかりません"
NOT_A_FILE = "{file}は通常のファイルではありません"
TOO_LARGE = "{file}がファイルの大きさの上限を超えるため書き込めません"
NAME_TOO_LONG = "{file}のパスが長すぎます"
DEVICE_ERROR = "{file}の読み書き中に装置のエラーが起きました"
TOO_MANY_OPEN = "開いているファイルが多すぎるため{file}を開けません"
IN_USE = "{file}は使用中です"
CANNOT_READ = "{file}を読み込めません"
CANNOT_WRITE = "{file}に書き込めません"
BUSY = "別の{work}が{file}を書き出している最中です。終わってから、もう一度実行してください"

_FULL = {errno.ENOSPC, errno.EDQUOT}
_WRITING = _FULL | {errno.EROFS, errno.EFBIG}
_MISSING = {errno.ENOENT, errno.ENOTDIR}
_PERMISSION = {errno.EACCES, errno.EPERM}


def describe_os_error(error: OSError, files: ToolFiles) -> str:
    code = error.errno
    path = error.filename
    if path is None:
        path = files.output if code in _WRITING else files.main_input
    is_output = path is not None and files.is_output(path)
    writing = is_output or code in _WRITING
    shown = files.output if is_output else path if path is not None else "?"
    folder = folder_of(shown)
    file = quoted(shown)
    if isinstance(error, safe_files.TemporaryInUse):
        return BUSY.format(work=files.work, file=file)
    if isinstance(error, (safe_files.NotRegularFile, IsADirectoryError)):
        return NOT_A_FILE.format(file=quoted(path))  # the sidecar's place too: the file itself
    if code in _FULL:
        return DISK_FULL.format(folder=folder)
    if code == errno.EROFS:
        return READ_ONLY.format(folder=folder)
    if code == errno.EFBIG:
        return TOO_LARGE.format(file=file)
    if code == errno.ENAMETOOLONG:
        return NAME_TOO_LONG.format(file=file)
    if code == errno.EIO:
        return DEVICE_ERROR.format(file=file)
    if code in (errno.EMFILE, errno.ENFILE):
        return TOO_MANY_OPEN.format(file=file)
    if code in (errno.EBUSY, errno.ETXTBSY):
        return IN_USE.format(file=file)
    if writing:
        if code in _MISSING:
            return NO_FOLDER.format(folder=folder)
        if code in _PERMISSION:
            return NO_WRITE_PERMISSION.format(folder=folder)
        return CANNOT_WRITE.format(file=file)
    if code in _MISSING:
        return NOT_FOUND.format(file=file)
    if code in _PERMISSION:
        return NO_READ_PERMISSION.format(file=file)
    return CANNOT_READ.format(file=file)

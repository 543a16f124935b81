"""What went wrong, as the user reads it: one Japanese phrase, with no errno text, library
report or English tail. The libraries' own words stay on the exception's cause."""
from __future__ import annotations

import errno

import safe_files

DAMAGED: str = "ファイルが壊れているか途中で切れています"
UNSUPPORTED: str = "対応していない形式です（LAS・LAZ・E57 のファイルを選んでください）"
NOT_REGULAR: str = "通常のファイルではありません（フォルダや特殊ファイルは取り込めません）"

_OS_FAULTS: dict[int, str] = {
    errno.ENOENT: "ファイルまたはフォルダが見つかりません",
    errno.EACCES: "ファイルまたはフォルダを使う権限がありません",
    errno.EPERM: "ファイルまたはフォルダを使う権限がありません",
    errno.EROFS: "書き込めない場所です（読み取り専用）",
    errno.ENOSPC: "ディスクの空き容量が足りません",
    errno.EDQUOT: "ディスクの使用量の上限に達しました",
    errno.EISDIR: "ファイルの場所にフォルダがあります",
    errno.ENOTDIR: "フォルダの場所にファイルがあります",
    errno.ENAMETOOLONG: "ファイル名が長すぎます",
    errno.EMFILE: "同時に開けるファイルの数を超えました",
    errno.ENFILE: "同時に開けるファイルの数を超えました",
    errno.EIO: "ディスクの読み書きに失敗しました",
    errno.ENOMEM: "メモリが足りません",
}


def describe(e: BaseException) -> str:
    """A failure of reading, converting or writing, in one Japanese phrase."""
    if isinstance(e, safe_files.NotRegularFile):
        return NOT_REGULAR
    if isinstance(e, OSError):
        return _OS_FAULTS.get(e.errno or 0, f"ファイルの読み書きに失敗しました（エラー番号 {e.errno}）")
    if isinstance(e, MemoryError):
        return "メモリが足りません"
    text = str(e).strip()
    if text and not text.isascii():
        return text  # the modules' own Japanese messages
    return DAMAGED

"""What went wrong, as the user reads it: one Japanese phrase, with no errno text, library
report or English tail. The libraries' own words stay on the exception's cause."""
from __future__ import annotations

import failure_texts
import safe_files

DAMAGED: str = "ファイルが壊れているか途中で切れています"
UNSUPPORTED: str = "対応していない形式です（LAS・LAZ・E57 のファイルを選んでください）"
NOT_REGULAR: str = "通常のファイルではありません（フォルダや特殊ファイルは取り込めません）"


def describe(e: BaseException, files: failure_texts.ToolFiles) -> str:
    """A failure of reading, converting or writing the run's files, in one Japanese phrase."""
    system = failure_texts.os_error_in(e)  # a stage keeps the system's error behind its own
    if isinstance(system, safe_files.NotRegularFile):
        return NOT_REGULAR
    if system is not None and system.errno is not None:
        return failure_texts.os_error_phrase(system, files)
    if isinstance(e, MemoryError):
        return "メモリが足りません"
    text = str(e).strip()
    if text and not text.isascii():
        return text  # the modules' own Japanese messages
    return DAMAGED

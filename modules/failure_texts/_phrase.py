"""A failure of reading one of the run's files as a phrase that follows the file's name
("a.las: 読み込み失敗: …"): what is wrong, with no errno text, library report or English tail.
The libraries' own words stay on the exception's cause."""
from __future__ import annotations

import safe_files

from ._ended import ended_in
from ._files import ToolFiles
from ._library import noexec_sentence
from ._memory import out_of_memory
from ._system import os_error_in, os_error_phrase

DAMAGED: str = "ファイルが壊れているか途中で切れています"
NOT_REGULAR: str = "通常のファイルではありません（フォルダや特殊ファイルは取り込めません）"
OUT_OF_MEMORY: str = "メモリが足りません"


def fault_phrase(error: BaseException, files: ToolFiles) -> str:
    ended = ended_in(error)
    said = noexec_sentence(error) or (ended.phrase() if ended else None)
    if said:
        return said
    if out_of_memory(error):
        return OUT_OF_MEMORY
    system = os_error_in(error)  # a stage keeps the system's error behind its own
    if isinstance(system, safe_files.NotRegularFile):
        return NOT_REGULAR
    if system is not None and system.errno is not None:
        return os_error_phrase(system, files)
    text = str(error).strip()
    if text and not text.isascii():
        return text  # the modules' own Japanese messages
    return DAMAGED

"""One error of a tool run as one Japanese sentence naming the file and what is wrong."""
from __future__ import annotations

import re

from ._files import ToolFiles, quoted
from ._stage import sentence_for, split
from ._system import describe_os_error, os_error_in

OUT_OF_MEMORY = "メモリが足りません。ほかのプログラムを閉じるか、点の少ないファイルで実行してください"
CANNOT_WRITE = "{file}を書き出せません"
CANNOT_READ = "{file}を読み込めません（壊れているか、対応していない内容です）"
UNEXPECTED = "{file}の処理中に予期しないエラーが起きました"
# The COPC reader's own texts say what is wrong, not with which file.
COPC_FAULT = "{file}を読めません（{fault}）"

# The tools' own texts are Japanese (kana, kanji or full-width forms).
_JAPANESE = re.compile(r"[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]")
# How the codecs say that writing their output failed.
_WRITE_FAILED = re.compile(r"Failed to call (write|flush)|ErrorWriteFailed|write\(\) failed|Unable to write")
# Libraries whose errors are faults of the files they read or write.
_FILE_LIBRARIES = ("pointstages", "heskin", "brandel", "laspy", "lazrs", "pye57")


def _from_file_library(error: BaseException) -> bool:
    module = type(error).__module__ or ""
    return module.split(".")[0] in _FILE_LIBRARIES or type(error).__name__ == "PanicException"


def describe(error: BaseException, files: ToolFiles) -> str:
    if isinstance(error, MemoryError):
        return OUT_OF_MEMORY
    text = str(error)
    if type(error).__name__ == "CopcError":
        return COPC_FAULT.format(file=quoted(files.main_input or "?"), fault=text)
    if isinstance(error, KeyError) or not isinstance(error, OSError) and _JAPANESE.search(text):
        parsed = split(text)
        if parsed.stage:  # a stage passing on the COPC reader's words about its file
            return COPC_FAULT.format(file=quoted(parsed.path or files.main_input or "?"), fault=parsed.fault)
        return text  # the tools' own texts (a missing job key is named in quotes)
    os_error = os_error_in(error)
    if os_error is not None:
        return describe_os_error(os_error, files)
    parsed = split(text)
    writing = bool(parsed.stage and parsed.stage.startswith("writers.")) or bool(_WRITE_FAILED.search(text))
    concerned = parsed.path or (files.output if writing else files.main_input) or "?"
    file = quoted(concerned)
    if writing:
        return sentence_for(parsed.fault, file) or CANNOT_WRITE.format(file=file)
    sentence = sentence_for(parsed.fault, file)
    if sentence:
        return sentence
    return (CANNOT_READ if _from_file_library(error) else UNEXPECTED).format(file=file)

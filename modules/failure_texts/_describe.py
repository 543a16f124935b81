"""One error of a tool run as one Japanese sentence naming the file and what is wrong."""
from __future__ import annotations

import os
import re

import tool_settings

from ._concerns import concern_of
from ._ended import ENDED, ended_in, signal_name
from ._files import ToolFiles, quoted
from ._library import noexec_sentence
from ._memory import out_of_memory
from ._stage import sentence_for, split
from ._system import describe_os_error, os_error_in

OUT_OF_MEMORY = "メモリが足りません。ほかのプログラムを閉じるか、点の少ないファイルで実行してください"
CANNOT_WRITE = "{file}を書き出せません"
CANNOT_READ = "{file}を読み込めません（壊れているか、対応していない内容です）"
UNEXPECTED = "{file}の処理中に予期しないエラーが起きました"
# The COPC reader's own texts say what is wrong, not with which file.
COPC_FAULT = "{file}を読めません（{fault}）"
# The tools' own words that name no file: the run's main input, and what could not be done.
OWN_WORDS = "{file}を{work}できません。{fault}"
# A refused parameter value is named by its parameter, which is what the user chose and changes.
PARAMETER = "パラメータ「"
# A library's words on a marked file that are not the tools' own.
DAMAGED = "中身が壊れています"
MISSING_KEY = "{file}を{work}できません。ジョブファイルに「{key}」がありません"
# A reader's own words that are no user's words, as the user reads them.
_PLAIN_FAULTS = {"不正なオーバーレイファイル（magic不一致）": "分類の結果のファイルではありません"}

# The tools' own texts are Japanese (kana, kanji or full-width forms).
_JAPANESE = re.compile(r"[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]")
# How the codecs say that writing their output failed.
_WRITE_FAILED = re.compile(r"Failed to call (write|flush)|ErrorWriteFailed|write\(\) failed|Unable to write")
# Libraries whose errors are faults of the files they read or write.
_FILE_LIBRARIES = ("pointstages", "heskin", "brandel", "laspy", "lazrs", "pye57")


def _from_file_library(error: BaseException) -> bool:
    module = type(error).__module__ or ""
    return module.split(".")[0] in _FILE_LIBRARIES or type(error).__name__ == "PanicException"


def _names_a_run_file(text: str, files: ToolFiles) -> bool:
    names = [os.path.basename(p) for p in (*files.inputs, files.output or "") if p]
    return any(name and name in text for name in names)


def _own_words(text: str, files: ToolFiles) -> str:
    """The tools' own Japanese text, naming the run's main input unless it names a file or a
    parameter itself."""
    if text.startswith(PARAMETER) or _names_a_run_file(text, files):
        return text
    return OWN_WORDS.format(file=quoted(files.main_input or "?"), work=files.work, fault=text)


def _ended(error: BaseException, files: ToolFiles) -> str | None:
    """A process of the run ended by a signal, told by the input it read, else the run's."""
    ended = ended_in(error)
    if ended is None:
        return None
    file = ended.path if ended.path and files.is_input(ended.path) else files.main_input or "?"
    return ENDED.format(file=quoted(file), work=files.work, signal=signal_name(ended.signal))


def describe(error: BaseException, files: ToolFiles) -> str:
    said = noexec_sentence(error) or _ended(error, files)
    if said:
        return said
    if out_of_memory(error):
        return OUT_OF_MEMORY
    text = str(error)
    if isinstance(error, tool_settings.SettingError):
        return text  # names the setting, which no file of the run has a part in
    concern = concern_of(error)
    if concern is not None and not isinstance(error, OSError):
        path, role = concern
        fault = _PLAIN_FAULTS.get(text, text) if _JAPANESE.search(text) else DAMAGED
        return role.sentence.format(file=quoted(path), fault=fault)
    if type(error).__name__ == "CopcError":
        return COPC_FAULT.format(file=quoted(files.main_input or "?"), fault=text)
    if isinstance(error, KeyError):
        key = error.args[0] if error.args else ""
        return MISSING_KEY.format(file=quoted(files.main_input or "?"), work=files.work, key=key)
    parsed = split(text)
    if not isinstance(error, OSError) and _JAPANESE.search(text):
        if parsed.stage:
            # A stage's own Japanese (a C++ core's refusal) is said without the stage's name;
            # a reader passes on the COPC reader's words about its file.
            file = quoted(parsed.path or files.main_input or "?")
            own = sentence_for(parsed.fault, file, parsed.stage)
            if own:
                return own
            if parsed.stage.startswith("readers."):
                return COPC_FAULT.format(file=file, fault=parsed.fault)
        return _own_words(parsed.fault, files)
    os_error = os_error_in(error)
    if os_error is not None:
        return describe_os_error(os_error, files)
    writing = bool(parsed.stage and parsed.stage.startswith("writers.")) or bool(_WRITE_FAILED.search(text))
    concerned = parsed.path or (files.output if writing else files.main_input) or "?"
    file = quoted(concerned)
    if writing:
        return sentence_for(parsed.fault, file) or CANNOT_WRITE.format(file=file)
    sentence = sentence_for(parsed.fault, file)
    if sentence:
        return sentence
    return (CANNOT_READ if _from_file_library(error) else UNEXPECTED).format(file=file)

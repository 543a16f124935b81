"""A library the system's loader could not map into memory: "failed to map segment from shared
object" is all the loader says, under an address-space limit and on a mount that forbids
running code (noexec) alike. Where the library's folder is on such a mount, that is the
cause, told by the library's path and the loader's words; elsewhere it is memory."""
from __future__ import annotations

import os

from ._chain import chain

UNMAPPED = "failed to map segment from shared object"
NOT_EXECUTABLE = ("ライブラリ「{library}」を読み込めません（{reason}）。"
                  "フォルダ {folder} は実行を許さない設定（noexec）でマウントされています")


def unmapped_library(error: BaseException) -> str | None:
    """The library named by a loader's refusal to map it (an ImportError or ctypes' OSError,
    "<path>: failed to map segment from shared object"), or None for any other error."""
    text = str(error)
    if not isinstance(error, (ImportError, OSError)) or UNMAPPED not in text:
        return None
    return text[:text.index(UNMAPPED)].rstrip(": ").rpartition(": ")[2]


def _forbids_running(library: str) -> bool:
    try:
        return os.path.isabs(library) and bool(os.statvfs(os.path.dirname(library)).f_flag & os.ST_NOEXEC)
    except OSError:
        return False


def noexec_library(error: BaseException) -> str | None:
    """The library that `error` says the loader could not map, where its mount is noexec."""
    library = unmapped_library(error)
    return library if library is not None and _forbids_running(library) else None


def noexec_sentence(error: BaseException) -> str | None:
    """The sentence of a library, in `error` or behind it, that its noexec mount kept from
    being mapped; None where there is none."""
    library = next(filter(None, map(noexec_library, chain(error))), None)
    if library is None:
        return None
    return NOT_EXECUTABLE.format(library=library, reason=UNMAPPED, folder=os.path.dirname(library))

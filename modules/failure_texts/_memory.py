"""Whether a failure is memory the system refused, whatever raised it."""
from __future__ import annotations

import errno

from ._chain import chain
from ._library import noexec_library, unmapped_library


def _refused(error: BaseException) -> bool:
    if isinstance(error, MemoryError):
        return True
    if unmapped_library(error) is not None:
        return noexec_library(error) is None
    if isinstance(error, OSError):
        return error.errno == errno.ENOMEM
    return isinstance(error, RuntimeError) and str(error) == "can't start new thread"


def out_of_memory(error: BaseException) -> bool:
    """Memory the system refused, to `error` or to what it was raised from or while handling:
    Python's MemoryError, a map or allocation refused (ENOMEM), a thread it could not start or
    a library it could not map other than for a noexec mount (a thread's stack and a library's
    segments are memory too: under an address-space limit, often the first thing to fail)."""
    return any(_refused(e) for e in chain(error))

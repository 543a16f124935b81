"""Whether a failure is memory the system refused, whatever raised it."""
from __future__ import annotations

import errno

# How the system's loader says that it could not map a library into memory.
_UNMAPPED_LIBRARY = "failed to map segment from shared object"


def _refused(error: BaseException) -> bool:
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, OSError):
        return error.errno == errno.ENOMEM
    if isinstance(error, ImportError):
        return _UNMAPPED_LIBRARY in str(error)
    return isinstance(error, RuntimeError) and str(error) == "can't start new thread"


def out_of_memory(error: BaseException) -> bool:
    """Memory the system refused, to `error` or to what it was raised from or while handling:
    Python's MemoryError, a map or allocation refused (ENOMEM), a thread it could not start or
    a library it could not map (a thread's stack and a library's segments are memory too:
    under an address-space limit, often the first thing to fail)."""
    seen: set[int] = set()
    e: BaseException | None = error
    while e is not None and id(e) not in seen:
        if _refused(e):
            return True
        seen.add(id(e))
        e = e.__cause__ or e.__context__
    return False

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager


class BrandelError(ValueError):
    """A refused argument or a failed build step of brandel; the message is Japanese."""


@contextmanager
def reading(path: str) -> Iterator[None]:
    """Turn a reader's failure on input `path` (a damaged, truncated or lying file) into one
    Japanese message naming the file. File-system errors (a full disk) pass as they are."""
    try:
        yield
    except (BrandelError, OSError, MemoryError):
        raise
    except Exception as e:
        detail = (str(e).strip().splitlines() or [type(e).__name__])[0]
        raise BrandelError(
            f"{os.path.basename(path)} の点データを読めません（ファイルが壊れているか途中で切れています）: {detail}") from e

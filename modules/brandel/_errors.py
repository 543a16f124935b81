from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager

import failure_texts


class BrandelError(ValueError):
    """A refused argument or a failed build step of brandel; the message is Japanese."""


@contextmanager
def reading(path: str) -> Iterator[None]:
    """Turn a reader's failure on input `path` (a damaged, truncated or lying file) into one
    Japanese sentence naming the file; the reader's own words stay on its cause. File-system
    errors (a full disk), memory and a reading process's end by a signal, none of them a fault
    of the file, pass as they are."""
    try:
        yield
    except (BrandelError, OSError, MemoryError, failure_texts.ProcessEnded):
        raise
    except Exception as e:
        raise BrandelError(f"{os.path.basename(path)}: ファイルが壊れているか途中で切れています（点データを読めません）。") from e

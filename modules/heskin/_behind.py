"""Work run one call behind, on a thread of its own: the caller goes on with its own work (the
next batch's split or decoding) as this one works on what it was given; the counterpart of
`ahead`. Worth it when the work leaves the interpreter lock (file writes, native passes)."""
from __future__ import annotations

from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any


class Behind:
    """Calls `work` with each call's arguments, in order, one at a time; a call waits for the
    one before the last, so that at most one set of arguments is held beyond the caller's. An
    error of `work` is raised by the next call or by close()."""

    def __init__(self, work: Callable[..., Any]) -> None:
        self._work = work
        self._pool = ThreadPoolExecutor(max_workers=1)
        self._pending: Future | None = None

    def __call__(self, *args: Any) -> None:
        self._wait()
        self._pending = self._pool.submit(self._work, *args)

    def _wait(self) -> None:
        pending, self._pending = self._pending, None
        if pending is not None:
            pending.result()

    def close(self) -> None:
        """Waits for the last call and stops the thread; raises the last call's error."""
        try:
            self._wait()
        finally:
            self._pool.shutdown()

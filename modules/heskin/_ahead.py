"""An iterator run one step ahead in a thread of its own: the next batch of nodes decodes (lazrs
leaves the interpreter lock while it works) as the caller works on the one it was given."""
from __future__ import annotations

import queue
import threading
from collections.abc import Iterator
from typing import TypeVar

T = TypeVar("T")

_END = object()
# How often a waiting producer looks whether the caller has gone.
_POLL_SECONDS = 0.05


def ahead(items: Iterator[T]) -> Iterator[T]:
    """The items of `items` in order, the next made while the caller holds the last; at most
    three are alive at once (the caller's, one waiting, one being made). An exception of
    `items` reaches the caller after the items before it; a caller that stops early stops the
    thread and closes `items`."""
    handoff: queue.Queue = queue.Queue(maxsize=1)
    stop = threading.Event()

    def put(entry: tuple) -> bool:
        while not stop.is_set():
            try:
                handoff.put(entry, timeout=_POLL_SECONDS)
                return True
            except queue.Full:
                pass
        return False

    def produce() -> None:
        try:
            for item in items:
                if not put((item, None)):
                    return
            put((_END, None))
        except BaseException as e:  # handed to the caller, raised there
            put((_END, e))
        finally:
            close = getattr(items, "close", None)
            if close is not None:
                close()

    worker = threading.Thread(target=produce, name="heskin-ahead", daemon=True)
    worker.start()
    try:
        while True:
            item, error = handoff.get()
            if item is _END:
                if error is not None:
                    raise error
                return
            yield item
    finally:
        stop.set()
        worker.join()

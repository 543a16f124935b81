"""heskin.ahead: the items in order, an error after the items before it, an early stop that
ends the thread and closes the source."""
import threading

import pytest

import heskin


def test_items_in_order_then_the_error_of_the_source():
    def source():
        yield from range(5)
        raise ValueError("bad node")

    got = []
    with pytest.raises(ValueError, match="bad node"):
        for item in heskin.ahead(source()):
            got.append(item)
    assert got == [0, 1, 2, 3, 4]


def test_a_caller_that_stops_early_closes_the_source_and_leaves_no_thread():
    closed = threading.Event()

    def source():
        try:
            yield from range(1000)
        finally:
            closed.set()

    items = heskin.ahead(source())
    assert next(items) == 0
    items.close()
    assert closed.is_set()
    assert not any(t.name == "heskin-ahead" for t in threading.enumerate())

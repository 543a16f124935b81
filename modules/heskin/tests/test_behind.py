"""A hook run one call behind on its own thread."""
import threading

import pytest

from heskin import Behind


def test_calls_run_in_order_and_at_most_one_waits_beyond_the_caller():
    seen, running = [], threading.Event()
    release = threading.Event()

    def work(i):
        running.set()
        release.wait(5)
        seen.append(i)

    b = Behind(work)
    b(0)
    assert running.wait(5)
    # The next call waits for the first, which waits for us: let it go from another thread.
    threading.Timer(0.05, release.set).start()
    b(1)
    assert seen == [0]
    b.close()
    assert seen == [0, 1]


@pytest.mark.parametrize("fails_at", [0, 1])
def test_an_error_of_the_work_reaches_the_caller(fails_at):
    def work(i):
        if i == fails_at:
            raise ValueError(f"call {i}")

    b = Behind(work)
    b(0)
    with pytest.raises(ValueError, match=f"call {fails_at}"):
        b(1)
        b.close()

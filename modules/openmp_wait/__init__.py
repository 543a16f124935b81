"""OpenMP's wait policy for the compiled cores imported straight from Python.

OpenMP reads its wait policy once, when its library loads with the first compiled core: idle
threads then sleep instead of spinning, so that a parallel region on a machine where other
processes hold cores does not wait on spinning threads. The program sets the same for the
tools it starts; an explicit setting is kept.
"""
import os


def sleep_when_idle() -> None:
    """Call before the module's compiled core is imported."""
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

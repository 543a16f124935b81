"""The edit engines the tests compare, and a switch to pick one in-process."""

import importlib
from types import ModuleType

import pytest

from tavrel import _apply, _binding, _cull


def load_pellisk() -> ModuleType | None:
    """The built kernel, or None while it is not built in this tree."""
    try:
        mod = importlib.import_module("pellisk")
    except Exception:
        return None
    return mod if all(hasattr(mod, name) for name in _binding._KERNEL_API) else None


PELLISK = load_pellisk()
needs_pellisk = pytest.mark.skipif(PELLISK is None, reason="pellisk is not built (modules/pellisk); kernel engine untested")

# name -> (kernel loaded, culling on, block size or None for the default)
ENGINES = {
    "array": (False, False, None),
    "kernel": (True, False, None),
    "kernel-culled": (True, True, 2),
}


def engine_params() -> list:
    return [
        pytest.param(name, id=name, marks=[needs_pellisk] if kernel_on else [])
        for name, (kernel_on, _, _) in ENGINES.items()
    ]


def use_engine(monkeypatch: pytest.MonkeyPatch, name: str) -> None:
    """Make tavrel.apply_groups run on the named engine for this test."""
    kernel_on, cull_on, block = ENGINES[name]
    monkeypatch.setattr(_binding, "_KERNEL", PELLISK if kernel_on else False)
    monkeypatch.setenv("LV_CULL", "1" if cull_on else "0")
    if block is not None:
        monkeypatch.setattr(_cull, "CULL_BLOCK", block)
    # The cases are tiny: waking every processor for each block only costs time.
    monkeypatch.setattr(_apply, "_nthreads", lambda: 2)


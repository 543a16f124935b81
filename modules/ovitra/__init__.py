"""Import check and conversion: the back end of the tool convert_copc.py.

Re-exports only: input inspection (_inspect), validation and check mode (_validate), the
conversion and the tool's entry (_convert), the watched child process (_guard). Each name is
loaded when it is first asked for: the tool's watching process needs run_guarded alone, and
starts the child that does the work without first loading numpy, laspy and the stage layer.
"""
from importlib import import_module
from typing import Any

_HOMES: dict[str, str] = {
    "CONVERT_BYTES_PER_POINT": "_validate",
    "USAGE_CHECK": "_convert",
    "USAGE_CHECK_COPY": "_convert",
    "USAGE_CONVERT": "_convert",
    "basename": "_inspect",
    "center_diag": "_inspect",
    "check_copy": "_validate",
    "do_check": "_validate",
    "do_convert": "_convert",
    "dropped_extra_names": "_inspect",
    "extra_dim_names": "_inspect",
    "gather": "_inspect",
    "has_crs_vlr": "_inspect",
    "horiz_unit": "_inspect",
    "is_copy_only": "_inspect",
    "is_degree": "_inspect",
    "is_foot": "_inspect",
    "main": "_convert",
    "mem_status": "_validate",
    "quickinfo_of": "_inspect",
    "raw_srs": "_inspect",
    "run_guarded": "_guard",
    "spatial_gap": "_validate",
    "srs_sig": "_inspect",
    "validate": "_validate",
}

__all__ = sorted(_HOMES)


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(import_module(f"{__name__}.{home}"), name)

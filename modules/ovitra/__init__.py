"""Import check and conversion: the back end of the tool convert_copc.py.

Re-exports only: input inspection (_inspect), validation and check mode (_validate), the
conversion and the tool's entry (_convert), the watched child process (_guard).
"""
from ._convert import USAGE_CHECK, USAGE_CONVERT, do_convert, main
from ._guard import run_guarded
from ._inspect import (
    basename,
    center_diag,
    dropped_extra_names,
    extra_dim_names,
    gather,
    has_crs_vlr,
    horiz_unit,
    is_copy_only,
    is_degree,
    is_foot,
    quickinfo_of,
    raw_srs,
    srs_sig,
)
from ._validate import CONVERT_BYTES_PER_POINT, do_check, mem_status, spatial_gap, validate

__all__ = [
    "CONVERT_BYTES_PER_POINT",
    "USAGE_CHECK",
    "USAGE_CONVERT",
    "basename",
    "center_diag",
    "do_check",
    "do_convert",
    "dropped_extra_names",
    "extra_dim_names",
    "gather",
    "has_crs_vlr",
    "horiz_unit",
    "is_copy_only",
    "is_degree",
    "is_foot",
    "main",
    "mem_status",
    "quickinfo_of",
    "raw_srs",
    "run_guarded",
    "spatial_gap",
    "srs_sig",
    "validate",
]

"""Ground extraction and noise removal over the whole file in memory: a plain pipeline from
reader to writer, or the array route when input classes or an overlay are involved."""
from __future__ import annotations

from typing import Any

import numpy as np

import tavrel

from ._input import compose_input_classification, write_overlay_output
from ._result import failed, histogram, overlay_success, print_result, seconds_since


def run_whole_file(in_path: str, out_path: str, op: str, params: Any, stages: list[Any], edit: dict[str, Any] | None,
                   overlay_out: bool, overlay_in_path: str | None, t0: float) -> int:
    from pointstages import Pipeline, Reader, Writer

    # An overlay is written beside its target (its own ".tmp", then one rename).
    out_tmp = out_path + ".tmp" if overlay_out else tavrel.pdal_out_tmp(out_path)
    overlay_hist: dict[str, int] | None = None
    arr: np.ndarray | None = None
    try:
        # Every branch needs a COPC file whose LAZ record the page reads (the array one would read
        # any LAS file): any other is refused before a point is read, as the tiled route refuses it.
        slices = tavrel.copc_node_slices(in_path)
        if not (overlay_out or overlay_in_path or edit):
            p = Pipeline([Reader.copc(filename=in_path), *stages,
                          Writer.copc(filename=out_tmp, forward="all", threads=tavrel.copc_threads())])
            n = p.execute()
            arr = p.arrays[0]
        else:
            arr, meta = tavrel.read_with_meta(in_path)
            n_total = len(arr)
            compose_input_classification(arr, overlay_in_path, edit, n_total)
            if overlay_out:
                overlay_hist = write_overlay_output(in_path, out_path, op, params, arr, stages, n_total, slices)
                n = n_total
            else:
                p = Pipeline(arrays=[arr])
                for stage in stages:
                    p = p | stage
                p = p | tavrel.make_writer(out_tmp, meta)
                n = p.execute()
                arr = p.arrays[0]
        if not overlay_out:
            tavrel.finalize_pdal_out_tmp(out_tmp, out_path)
    except Exception as e:
        return failed(out_tmp, e)
    if overlay_hist is not None:
        return overlay_success(out_path, n, overlay_hist, t0)
    try:
        hist = histogram(arr["Classification"]) if "Classification" in (arr.dtype.names or ()) else {}
    except Exception:
        hist = {}
    print_result({"ok": True, "output": out_path, "points": int(n), "classes": hist, "seconds": seconds_since(t0)})
    return 0

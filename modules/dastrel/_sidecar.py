"""The class-count sidecar beside every exported file: out_path + ".classes.json"."""
from __future__ import annotations

import json

import tavrel

from ._files import basename, claim_tmp, drop

SIDECAR_SUFFIX: str = ".classes.json"


def write_classes_sidecar(out_path: str, fmt: str, total: int, kept_count: int, n_del: int, classes: dict) -> str:
    """Written whole to a temporary and renamed into place, so a reader never meets half a file.
    The temporary is the sidecar's path + ".tmp", which the program removes when it cancels the
    tool or the tool ends without its result line."""
    path = out_path + SIDECAR_SUFFIX
    doc = {
        "output": basename(out_path),
        "format": fmt,
        "input_points": int(total),
        "output_points": int(kept_count),
        "deleted": int(n_del),
        "classes": {str(code): int(count) for code, count in classes.items()},
    }
    tmp = claim_tmp(path)
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, indent=2, ensure_ascii=False))
        tavrel.finalize_pdal_out_tmp(tmp, path)
    except BaseException:
        drop(tmp)
        raise
    return path

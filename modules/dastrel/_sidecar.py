"""The class-count sidecar beside every exported file: out_path + ".classes.json"."""
from __future__ import annotations

import json

from ._files import basename, claim_tmp, drop

SIDECAR_SUFFIX: str = ".classes.json"


def staged_classes_sidecar(out_path: str, fmt: str, total: int, kept_count: int, n_del: int, classes: dict) -> str:
    """The sidecar's text written whole to its temporary, the sidecar's path + ".tmp" (which the
    program removes when it cancels the tool or the tool ends without its result line), for the
    tool to put into place with the output; returns that temporary."""
    doc = {
        "output": basename(out_path),
        "format": fmt,
        "input_points": int(total),
        "output_points": int(kept_count),
        "deleted": int(n_del),
        "classes": {str(code): int(count) for code, count in classes.items()},
    }
    tmp = claim_tmp(out_path + SIDECAR_SUFFIX)
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, indent=2, ensure_ascii=False))
    except BaseException:
        drop(tmp)
        raise
    return tmp

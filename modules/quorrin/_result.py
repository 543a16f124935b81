"""The one result line of a run, its class histogram and its timing."""
from __future__ import annotations

import json
import sys
import time
from typing import Any

import numpy as np

FAILED: str = "処理失敗: "


def print_result(obj: dict[str, Any], ascii_only: bool = True) -> None:
    sys.stdout.write(json.dumps(obj, ensure_ascii=ascii_only) + "\n")
    sys.stdout.flush()


def print_failure(message: str) -> int:
    print_result({"ok": False, "error": message})
    return 1


def seconds_since(t0: float) -> float:
    return round(time.time() - t0, 1)


def histogram(cls: np.ndarray) -> dict[str, int]:
    """Codes present, ascending, as decimal text -> point count."""
    counts = np.bincount(np.asarray(cls, dtype=np.uint8).reshape(-1), minlength=256)
    return {str(code): int(counts[code]) for code in np.flatnonzero(counts).tolist()}


def remove_quietly(path: str) -> None:
    import os

    try:
        os.remove(path)
    except OSError:
        pass

"""The one result line of a run, its class histogram and its timing."""
from __future__ import annotations

import json
import sys
import time
from typing import Any

import failure_texts
import numpy as np
import safe_files

FAILED: str = "処理失敗: "

# The files of this process's one run, set by main before the operation starts: what a failure
# line names.
_run_files = failure_texts.ToolFiles()


def set_run_files(files: failure_texts.ToolFiles) -> None:
    global _run_files
    _run_files = files


def told(error: BaseException) -> str:
    """An operation's error as the user reads it (one Japanese sentence)."""
    return failure_texts.describe(error, _run_files)


def print_result(obj: dict[str, Any], ascii_only: bool = True) -> None:
    sys.stdout.write(json.dumps(safe_files.with_unsynced(obj), ensure_ascii=ascii_only) + "\n")
    sys.stdout.flush()


def print_failure(message: str) -> int:
    print_result({"ok": False, "error": message})
    return 1


def seconds_since(t0: float) -> float:
    return round(time.time() - t0, 1)


# bincount widens its input to int64: count in slices so the copy stays small.
_HIST_SLICE: int = 1 << 22


def histogram(cls: np.ndarray) -> dict[str, int]:
    """Codes present, ascending, as decimal text -> point count."""
    flat = np.asarray(cls, dtype=np.uint8).reshape(-1)
    counts = np.zeros(256, dtype=np.int64)
    for s in range(0, flat.size, _HIST_SLICE):
        counts += np.bincount(flat[s:s + _HIST_SLICE], minlength=256)
    return {str(code): int(counts[code]) for code in np.flatnonzero(counts).tolist()}


def failed(tmp: str, error: Exception) -> int:
    """An operation's failure: its temporary output removed, the failure line printed."""
    safe_files.remove_quietly(tmp)
    return print_failure(FAILED + told(error))


def overlay_success(out_path: str, points: int, hist: dict[str, int], t0: float, **extra: Any) -> int:
    print_result({"ok": True, "output": out_path, "overlay": True, "points": int(points), "classes": hist, **extra,
                  "seconds": seconds_since(t0)})
    return 0

"""Progress lines on standard error and the tool's peak memory."""

import os
import sys

STATUS_PATH: str = "/proc/self/status"


def _log(msg: str) -> None:
    """One flushed line, whenever LV_PROC_VERBOSE is set and not empty ("0" included)."""
    if os.environ.get("LV_PROC_VERBOSE", ""):
        sys.stderr.write(msg + "\n")
        sys.stderr.flush()


def _peak_mb() -> int | None:
    """Peak resident memory of this process in MiB (halves to even), or None when unknown."""
    try:
        with open(STATUS_PATH, encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return round(int(line.split()[1]) / 1024)
    except (OSError, ValueError, IndexError):
        return None
    return None

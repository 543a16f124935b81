"""The machine a tool runs on: memory figures, chunk sizes and thread counts."""

import os

CHUNK_MIN: int = 1_000_000
CHUNK_MAX: int = 4_000_000

# Read afresh at every call; a module name so tests can point it at a file of their own.
MEMINFO_PATH: str = "/proc/meminfo"

_GIB: int = 1 << 30


def copc_threads() -> int:
    return max(4, (os.cpu_count() or 8) - 1)


def mem_status() -> tuple[int, int] | None:
    """(available physical bytes, available commit bytes), or None when the
    figures cannot be read. The commit headroom (CommitLimit - Committed_AS)
    plays the part of free page-file space."""
    try:
        fields: dict[str, int] = {}
        with open(MEMINFO_PATH, encoding="ascii") as f:
            for line in f:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    scale = 1024 if parts[1:] == ["kB"] else 1
                    fields[name.strip()] = int(parts[0]) * scale
        avail = fields["MemAvailable"]
        commit = max(0, fields["CommitLimit"] - fields["Committed_AS"])
    except (OSError, ValueError, KeyError, IndexError):
        return None
    return avail, commit


def chunk_size() -> int:
    text = os.environ.get("LV_CHUNK", "")
    if text:
        try:
            return max(1, int(text))
        except ValueError:
            pass
    status = mem_status()
    if status is None:
        return CHUNK_MAX
    avail = status[0]
    if avail < 3 * _GIB // 2:
        return CHUNK_MIN
    if avail < 4 * _GIB:
        return 2_000_000
    return CHUNK_MAX

"""Run read_layout + node_reader over seeded mutations of one COPC file; print one JSON summary.

    python fuzz_run.py BASE.copc.laz SEED COUNT

Run in its own process by test_fuzz.py, so a crash shows as an exit code and a hang as a
timeout. Every mutation must end in a result or an exception; MemoryError and exceptions
outside Exception (a lazrs panic) are listed by mutation.
"""
from __future__ import annotations

import json
import resource
import struct
import sys
from pathlib import Path

import heskin
from heskin.tests.mutations import mutations, tally

# Safety net: an absurd allocation fails here instead of exhausting the machine.
ADDRESS_SPACE_LIMIT: int = 3 << 30


def _regions(base: bytes) -> dict[str, tuple[int, int]]:
    """Byte ranges of the file's parts, from the well-formed base file."""
    to_point = struct.unpack_from("<I", base, 96)[0]
    evlr = struct.unpack_from("<Q", base, 235)[0]
    return {
        "header": (0, heskin.LAS_HEADER_SIZE_14),
        "vlrs": (heskin.LAS_HEADER_SIZE_14, to_point),
        "chunks": (to_point, evlr),
        "hierarchy": (evlr, len(base)),
    }


def _fields(base: bytes, path: Path) -> list[tuple[str, int, str]]:
    """(name, offset, struct format) of the fields worth overwriting with extreme values."""
    layout = heskin.read_layout(path)
    root_off = struct.unpack_from("<Q", layout["copc_info"], 40)[0]
    fields = [
        ("offset_to_point", 96, "<I"), ("n_vlr", 100, "<I"), ("pdrf", 104, "<B"), ("point_len", 105, "<H"),
        ("legacy_count", 107, "<I"), ("scale_x", 131, "<d"), ("evlr_start", 235, "<Q"), ("n_points", 247, "<Q"),
        ("copc_vlr_len", 375 + 20, "<H"), ("root_hier_offset", 429 + 40, "<Q"), ("root_hier_size", 429 + 48, "<Q"),
        ("laz_vlr_len", 429 + 160 + 20, "<H"), ("laz_compressor", 429 + 160 + 54, "<H"),
        ("laz_n_items", 429 + 160 + 54 + 32, "<H"), ("laz_item0_size", 429 + 160 + 54 + 36, "<H"),
    ]  # fmt: skip
    n_entries = struct.unpack_from("<Q", layout["copc_info"], 48)[0] // heskin.HIER_ENTRY
    for i in range(n_entries):
        at = root_off + 32 * i
        fields += [(f"entry{i}_level", at, "<i"), (f"entry{i}_offset", at + 16, "<Q"),
                   (f"entry{i}_size", at + 24, "<i"), (f"entry{i}_count", at + 28, "<i")]  # fmt: skip
    raw_len = layout["point_len"]
    for i, node in enumerate(layout["nodes"]):
        fields += [(f"chunk{i}_count", node["offset"] + raw_len, "<I"),
                   (f"chunk{i}_layer0", node["offset"] + raw_len + 4, "<I"),
                   (f"chunk{i}_layer4", node["offset"] + raw_len + 20, "<I")]  # fmt: skip
    return fields


def run_one(path: Path) -> str:
    """'ok', or the exception's type name."""
    try:
        layout = heskin.read_layout(path)
        sum(len(rec) for _, rec in heskin.node_reader(path, layout))
    except Exception as e:  # noqa: BLE001 - every exception is a sound outcome here
        return type(e).__name__
    except BaseException as e:  # a lazrs (pyo3) panic is not an Exception
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return f"BaseException:{type(e).__name__}"
    return "ok"


def _sound(outcome: str) -> bool:
    return outcome != "MemoryError" and not outcome.startswith("BaseException")


def main(argv: list[str]) -> int:
    base_path, seed, count = Path(argv[0]), int(argv[1]), int(argv[2])
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    base = base_path.read_bytes()
    plan = mutations(base, _regions(base), _fields(base, base_path), seed, count)
    print(json.dumps(tally(base, plan, ".copc.laz", run_one, _sound), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

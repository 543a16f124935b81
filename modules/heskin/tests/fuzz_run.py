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
import tempfile
import time
from collections import Counter
from collections.abc import Callable
from pathlib import Path

import numpy as np

import heskin

# Safety net: an absurd allocation fails here instead of exhausting the machine.
ADDRESS_SPACE_LIMIT: int = 3 << 30

Mutation = tuple[str, Callable[[bytearray], bytearray]]

EXTREME_INTS = [0, 1, 2, 7, 31, 32, 33, 255, 65535, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1]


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


def _extreme(fmt: str, rng: np.random.Generator) -> bytes:
    if fmt == "<d":
        return struct.pack(fmt, rng.choice([0.0, -1.0, 1e308, float("nan"), float("inf"), 5e-324]))
    bits = 8 * struct.calcsize(fmt)
    value = int(rng.choice(EXTREME_INTS)) if rng.random() < 0.8 else int(rng.integers(0, 2**bits - 1, dtype=np.uint64))
    value %= 2**bits
    return value.to_bytes(bits // 8, "little")


def mutations(base: bytes, regions: dict[str, tuple[int, int]], fields: list[tuple[str, int, str]], seed: int,
              count: int) -> list[Mutation]:
    """`count` seeded mutations of `base`: bytes flipped in a region, a field overwritten with an
    extreme value, or the file cut short."""
    rng = np.random.default_rng(seed)
    out: list[Mutation] = []
    for _ in range(count):
        kind = rng.choice(["flip", "flip", "field", "field", "truncate"])
        if kind == "flip":
            name = str(rng.choice(list(regions)))
            lo, hi = regions[name]
            spots = rng.integers(lo, hi, int(rng.integers(1, 9)))
            masks = rng.integers(1, 256, len(spots))

            def flip(data: bytearray, spots=spots, masks=masks) -> bytearray:
                for at, mask in zip(spots, masks):
                    data[int(at)] ^= int(mask)
                return data

            out.append((f"flip {name} {spots.tolist()}", flip))
        elif kind == "field":
            name, at, fmt = fields[int(rng.integers(len(fields)))]
            value = _extreme(fmt, rng)

            def put(data: bytearray, at=at, value=value) -> bytearray:
                data[at : at + len(value)] = value
                return data

            out.append((f"field {name}={value.hex()}", put))
        else:
            cut = int(rng.integers(0, len(base)))
            out.append((f"truncate {cut}", lambda data, cut=cut: data[:cut]))
    return out


def run_one(path: Path) -> tuple[str, int]:
    """Outcome and points read: 'ok', or the exception's type name."""
    try:
        layout = heskin.read_layout(path)
        points = sum(len(rec) for _, rec in heskin.node_reader(path, layout))
    except Exception as e:  # noqa: BLE001 - every exception is a sound outcome here
        return type(e).__name__, 0
    except BaseException as e:  # a lazrs (pyo3) panic is not an Exception
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return f"BaseException:{type(e).__name__}", 0
    return "ok", points


def main(argv: list[str]) -> int:
    base_path, seed, count = Path(argv[0]), int(argv[1]), int(argv[2])
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    base = base_path.read_bytes()
    outcomes: Counter[str] = Counter()
    flagged: list[dict[str, str]] = []
    slowest = (0.0, "")
    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / "mutated.copc.laz"
        for name, mutate in mutations(base, _regions(base), _fields(base, base_path), seed, count):
            target.write_bytes(bytes(mutate(bytearray(base))))
            start = time.perf_counter()
            outcome, _points = run_one(target)
            took = time.perf_counter() - start
            slowest = max(slowest, (took, name))
            outcomes[outcome] += 1
            if outcome == "MemoryError" or outcome.startswith("BaseException"):
                flagged.append({"mutation": name, "outcome": outcome})
    summary = {
        "runs": count,
        "outcomes": dict(outcomes),
        "flagged": flagged,
        "slowest_s": round(slowest[0], 4),
        "slowest": slowest[1],
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024,
    }
    print(json.dumps(summary, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

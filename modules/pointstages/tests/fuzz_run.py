"""Read seeded mutations of one point file through a reader stage; print one JSON summary.

    python fuzz_run.py BASE STAGE SEED COUNT        (STAGE: las, copc or e57)

Run in its own process by test_fuzz.py, under an address-space limit, with an alarm per input:
a crash shows as an exit code, a hang as death by SIGALRM (the input being read is named on
standard error first). Each mutation is read whole and summarised (quickinfo); every outcome
must be a result or the stage's StageError. Any other exception, and a StageError saying that
memory ran out, is listed by mutation.
"""
from __future__ import annotations

import json
import resource
import struct
import sys
from pathlib import Path

from heskin.tests.mutations import Mutation, mutations, tally

from pointstages import Reader, StageError
from pointstages.tests import e57_pages

# An absurd allocation fails here instead of exhausting the machine.
ADDRESS_SPACE_LIMIT: int = 2 << 30
SECONDS_PER_INPUT: int = 20

LAS_FIELDS: list[tuple[str, int, str]] = [
    ("version_minor", 25, "<B"), ("header_size", 94, "<H"), ("offset_to_point", 96, "<I"), ("n_vlr", 100, "<I"),
    ("pdrf", 104, "<B"), ("point_len", 105, "<H"), ("legacy_count", 107, "<I"), ("scale_x", 131, "<d"),
    ("offset_z", 171, "<d"), ("evlr_start", 235, "<Q"), ("n_evlr", 243, "<I"), ("count", 247, "<Q"),
]  # fmt: skip
E57_FIELDS: list[tuple[str, int, str]] = [
    ("file_length", 16, "<Q"), ("xml_offset", 24, "<Q"), ("xml_length", 32, "<Q"), ("page_size", 40, "<Q"),
]  # fmt: skip


def _las_parts(base: bytes) -> tuple[dict[str, tuple[int, int]], list[tuple[str, int, str]]]:
    header_size, to_point, n_vlr = struct.unpack_from("<HII", base, 94)
    regions = {"header": (0, header_size), "vlrs": (header_size, to_point), "points": (to_point, len(base))}
    fields = list(LAS_FIELDS)
    at = header_size
    for i in range(n_vlr):
        fields += [(f"vlr{i}_record_id", at + 18, "<H"), (f"vlr{i}_length", at + 20, "<H")]
        at += 54 + struct.unpack_from("<H", base, at + 20)[0]
    if base[104] & 0x80:  # LAZ: the chunk table offset and, there, the chunk count
        table = struct.unpack_from("<q", base, to_point)[0]
        fields += [("chunk_table_offset", to_point, "<q"), ("chunk_count", table + 4, "<I")]
    return regions, fields


def _e57_mutations(base: bytes, seed: int, count: int) -> list[Mutation]:
    """Mutations of the logical bytes, checksums mended after (else libe57 stops at the first
    page), and cuts of the file itself."""
    body = bytes(e57_pages.logical(base))
    xml_at, xml_len = e57_pages.xml_span(body)
    regions = {"header": (0, 48), "binary": (48, xml_at), "xml": (xml_at, xml_at + xml_len)}
    out: list[Mutation] = []
    for name, mutate in mutations(body, regions, E57_FIELDS, seed, count):
        if name.startswith("truncate"):
            cut = int(name.split()[1]) * len(base) // len(body)
            out.append((f"truncate {cut}", lambda data, cut=cut: data[:cut]))
        else:
            out.append((name, lambda data, m=mutate: bytearray(e57_pages.physical(m(e57_pages.logical(data))))))
    return out


def run_one(path: Path, stage: str) -> str:
    """'ok', 'StageError', 'StageError:memory' or the name of an exception that escaped."""
    try:
        reader = getattr(Reader, stage)(filename=str(path))
        reader.pipeline().execute()
        _ = reader.pipeline().quickinfo
    except StageError as e:
        return "StageError:memory" if "memory" in str(e) else "StageError"
    except Exception as e:  # noqa: BLE001 - an escaped exception is the finding
        return type(e).__name__
    except BaseException as e:  # a lazrs (pyo3) panic is not an Exception
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return f"BaseException:{type(e).__name__}"
    return "ok"


def main(argv: list[str]) -> int:
    base_path, stage, seed, count = Path(argv[0]), argv[1], int(argv[2]), int(argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))
    base = base_path.read_bytes()
    if stage == "e57":
        plan = _e57_mutations(base, seed, count)
    else:
        regions, fields = _las_parts(base)
        plan = mutations(base, regions, fields, seed, count)
    summary = tally(base, plan, "".join(base_path.suffixes), lambda path: run_one(path, stage),
                    lambda outcome: outcome in ("ok", "StageError"), SECONDS_PER_INPUT)
    print(json.dumps(summary, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The LAZ records and chunk heads every reader of LAZ data must judge alike, and their export
as laz_record_vectors.json: heskin's record and chunk checks (the check, the node reader and
copc_record, which the tools that read a COPC file through laspy ask), the stage layer through
them, the page's chunk check (app/frontend/tests/laz_chunk_vectors.test.mjs) and the program's
copy of a COPC input (app/tests/commands/laz_record_vectors_test.cpp) all run the same file.

The chunks are real ones, as lazrs compresses a few random records, then changed. Expected
verdicts are written here by hand, from how the decoders read a chunk: lazrs by the items of
the first LAZ record, laz-perf by the point format and record length.

Run this file to rewrite laz_record_vectors.json after changing a case.
"""
from __future__ import annotations

import io
import json
import struct
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

VECTORS_PATH = Path(__file__).with_name("laz_record_vectors.json")

FORMAT = (
    "LAZ record and chunk test vectors; bytes are hex. 'records': each case has 'name'; the "
    "point 'format' and 'point_length' of a COPC file's header; 'vlrs', the records that follow "
    "the \"copc\" info record, each with 'user_id' (the 16-byte field), 'record_id' and 'payload'; "
    "'found', the index in 'vlrs' of the LAZ record a reader takes (the first whose user id up to "
    "its first zero byte is \"laszip encoded\" and whose record id is 22204), or null; 'shape', "
    "how lazrs lays out the chunks that record describes ('layered', 'raw_length': bytes of the "
    "raw first point, 'layers': uint32 layer sizes after the point count), or null for a record "
    "lazrs refuses, or whose size fields disagree with the bytes lazrs reads its items as; 'copc': \"fits\" when the record describes layered chunks of variable "
    "size of exactly the items laz-perf reads the format and length by, \"mismatch\" when it does "
    "not, \"none\" without a LAZ record; 'file', a COPC file of that header and those records, "
    "sound but for them (one node, never decoded). 'chunks': each case has 'name', 'format', "
    "'point_length', 'record' (the LAZ record's payload), 'chunk' (the bytes the chunk is listed "
    "with), 'count' (the points it is listed with) and 'fault': null for a chunk a decoder can "
    "be given, else \"short\" (too short for its first point and, layered, its count and layer "
    "sizes), \"count\" (it states another count), \"layers\" (its layers run past its end) or "
    "\"dense\" (more points than its bytes can hold)."
)

LASZIP = b"laszip encoded"
LAZ_ID = 22204
VARIABLE = 0xFFFFFFFF
POINTS = 20
# Record length of point formats 0-10 without extra bytes.
POINT_SIZE = (20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67)
# Items of a format-7 record (36 bytes): as lazrs and laz-perf write them, and point-wise ones
# of the same length (Point10, GpsTime, RGB12, two extra bytes).
LAYERED_7 = [(10, 30, 3), (11, 6, 3)]
POINT_WISE_36 = [(6, 20, 2), (7, 8, 2), (8, 6, 2), (0, 2, 2)]


def payload(items: list[tuple[int, int, int]], compressor: int = 3, chunk_size: int = VARIABLE) -> bytes:
    """A LAZ record's payload: compressor, coder, version 2.2.0, options, chunk size, no special
    EVLRs, then the items."""
    return (struct.pack("<HHBBHIIqqH", compressor, 0, 2, 2, 0, 0, chunk_size, -1, -1, len(items))
            + b"".join(struct.pack("<3H", *item) for item in items))


def user(text: bytes) -> bytes:
    assert len(text) <= 16
    return text.ljust(16, b"\0")


def laz(items: list[tuple[int, int, int]] = LAYERED_7, user_id: bytes = LASZIP, record_id: int = LAZ_ID,
        **fields: int) -> dict[str, Any]:
    return {"user_id": user(user_id).hex(), "record_id": record_id, "payload": payload(items, **fields).hex()}


def other(user_id: bytes = b"LASF_Projection", record_id: int = 2112, data: bytes = b"GEOGCS[]\0") -> dict[str, Any]:
    return {"user_id": user(user_id).hex(), "record_id": record_id, "payload": data.hex()}


def shape(layered: bool, raw_length: int, layers: int) -> dict[str, Any]:
    return {"layered": layered, "raw_length": raw_length, "layers": layers}


SOUND_7 = shape(True, 36, 10)
POINT_WISE = shape(False, 36, 0)


# The COPC file a record case is read from: one node of NODE_POINTS points, its chunk zero bytes
# (never decoded), listed in the one hierarchy page after it.
NODE_POINTS, NODE_BYTES = 10, 64


def copc_file(fmt: int, length: int, vlrs: list[dict[str, Any]]) -> bytes:
    """A COPC file whose header says `fmt` records `length` bytes long and whose records after
    the "copc" info record are `vlrs`; sound but for them."""
    import heskin

    records = b"".join(struct.pack("<H16sHH32s", 0, bytes.fromhex(v["user_id"]), v["record_id"],
                                   len(bytes.fromhex(v["payload"])), b"") + bytes.fromhex(v["payload"]) for v in vlrs)
    point_data = heskin.LAS_HEADER_SIZE_14 + heskin.VLR_HDR + heskin.COPC_INFO_VLR_SIZE + len(records)
    page_at = point_data + NODE_BYTES
    head = bytearray(heskin.make_header(fmt, length, (0.01, 0.01, 0.01), (0.0, 0.0, 0.0)))
    struct.pack_into("<HH", head, 90, 1, 2024)  # the same file every day
    struct.pack_into("<II", head, 96, point_data, 1 + len(vlrs))
    struct.pack_into("<Q", head, 247, NODE_POINTS)
    info = bytearray(heskin.COPC_INFO_VLR_SIZE)
    struct.pack_into("<5d2Q", info, 0, 0.0, 0.0, 0.0, 1.0, 0.1, page_at, 32)
    copc = struct.pack("<H16sHH32s", 0, b"copc", 1, len(info), b"") + info
    page = struct.pack("<4iQii", 0, 0, 0, 0, point_data, NODE_BYTES, NODE_POINTS)
    return bytes(head) + copc + records + bytes(NODE_BYTES) + page


def record_cases() -> list[dict[str, Any]]:
    def case(name: str, vlrs: list[dict], found: int | None, got: dict | None, copc: str,
             fmt: int = 7, length: int = 36) -> dict[str, Any]:
        return {"name": name, "format": fmt, "point_length": length, "vlrs": vlrs, "found": found, "shape": got,
                "copc": copc, "file": copc_file(fmt, length, vlrs).hex()}

    cut = laz()
    cut["payload"] = cut["payload"][:-6]
    return [
        case("sound", [laz()], 0, SOUND_7, "fits"),
        case("sound format 6", [laz([(10, 30, 3)])], 0, shape(True, 30, 9), "fits", 6, 30),
        case("sound format 8 with 3 extra bytes", [laz([(10, 30, 3), (12, 8, 3), (14, 3, 3)])], 0,
             shape(True, 41, 14), "fits", 8, 41),
        case("after another record", [other(), laz()], 1, SOUND_7, "fits"),
        case("user id cut at its first zero byte", [laz(user_id=LASZIP + b"\0X")], 0, SOUND_7, "fits"),
        case("user id padded with spaces", [laz(user_id=LASZIP + b"  ")], None, None, "none"),
        case("user id in capitals", [laz(user_id=LASZIP.upper())], None, None, "none"),
        case("record id 22204 under another user", [laz(user_id=b"lazzip encoded")], None, None, "none"),
        case("another record id", [laz(record_id=LAZ_ID + 1)], None, None, "none"),
        case("first of two copies, the second point-wise", [laz(), laz(POINT_WISE_36, compressor=2)], 0, SOUND_7,
             "fits"),
        case("first of two copies point-wise", [laz(POINT_WISE_36, compressor=2), laz()], 0, POINT_WISE, "mismatch"),
        case("first of two copies under another user's record id 22204",
             [laz(POINT_WISE_36, user_id=b"other"), laz(user_id=LASZIP + b"\0Y")], 1, SOUND_7, "fits"),
        # lazrs lays chunks out by the items alone: the compressor field does not make them point-wise.
        case("compressor 2 with layered items", [laz(compressor=2)], 0, SOUND_7, "mismatch"),
        case("compressor 0 with layered items", [laz(compressor=0)], 0, SOUND_7, "mismatch"),
        case("compressor 3 with point-wise items", [laz(POINT_WISE_36)], 0, POINT_WISE, "mismatch"),
        case("compressor 4, which lazrs does not know", [laz(compressor=4)], 0, None, "mismatch"),
        case("chunks of a fixed size", [laz(chunk_size=50_000)], 0, SOUND_7, "mismatch"),
        case("first item of version 4", [laz([(10, 30, 4), (11, 6, 3)])], 0, None, "mismatch"),
        case("first item of version 5", [laz([(10, 30, 5), (11, 6, 3)])], 0, None, "mismatch"),
        case("layered item of version 2 after a layered first", [laz([(10, 30, 3), (11, 6, 2)])], 0, None,
             "mismatch"),
        case("point-wise item in layered chunks", [laz([(10, 30, 3), (8, 6, 3)])], 0, None, "mismatch"),
        case("unknown item type", [laz([(10, 30, 3), (15, 6, 3)])], 0, None, "mismatch"),
        case("no items", [laz([])], 0, None, "mismatch"),
        case("items cut short", [cut], 0, None, "mismatch"),
        case("payload cut before its item count", [{**laz(), "payload": payload(LAYERED_7).hex()[:60]}], 0, None,
             "mismatch"),
        case("Point14 of 31 bytes", [laz([(10, 31, 3), (11, 5, 3)])], 0, None, "mismatch"),
        # Both lay the chunks out differently: lazrs 15 layers, laz-perf (RGB14) 10.
        case("extra bytes where format 7 has its colours", [laz([(10, 30, 3), (14, 6, 3)])], 0, shape(True, 36, 15),
             "mismatch"),
        case("items of another record length", [laz([(10, 30, 3), (11, 6, 3), (14, 2, 3)])], 0, shape(True, 38, 12),
             "mismatch"),
    ]


def real_chunk(fmt: int, extra: int, points: int = POINTS) -> tuple[bytes, bytes]:
    """(LAZ record payload, the one chunk) of `points` random records as lazrs compresses them."""
    import lazrs

    vlr = lazrs.LazVlr.new_for_compression(fmt, extra, True)
    records = np.random.default_rng(fmt).integers(0, 256, (points, POINT_SIZE[fmt] + extra), dtype=np.uint8)
    out = io.BytesIO()
    compressor = lazrs.LasZipCompressor(out, vlr)
    compressor.compress_chunks([records])
    compressor.done()
    data = out.getvalue()
    (count, size), *_ = lazrs.read_chunk_table(io.BytesIO(data), vlr)
    assert count == points
    return bytes(vlr.record_data()), data[8: 8 + size]


def word(index: int, change: Callable[[int], int], raw: int) -> Callable[[bytearray], None]:
    """Change uint32 number `index` after the raw first point of `raw` bytes: 0 is the count,
    then the layer sizes."""
    def edit(chunk: bytearray) -> None:
        at = raw + 4 * index
        struct.pack_into("<I", chunk, at, change(struct.unpack_from("<I", chunk, at)[0]))
    return edit


def z_layer_high_byte(raw: int) -> Callable[[bytearray], None]:
    """The damage the review found: XOR 0x5A on the high byte of the Z layer's size (word 2)."""
    def edit(chunk: bytearray) -> None:
        chunk[raw + 4 * 2 + 3] ^= 0x5A
    return edit


def chunk_cases() -> list[dict[str, Any]]:
    cases = []

    def case(name: str, fmt: int, fault: str | None, *, extra: int = 0, edit: Callable[[bytearray], None] | None = None,
             record: Callable[[bytes], bytes] = lambda r: r, count: int = POINTS,
             listed: Callable[[int], int] = lambda n: n) -> None:
        rec, chunk = real_chunk(fmt, extra)
        changed = bytearray(chunk)
        if edit is not None:
            edit(changed)
        cases.append({"name": name, "format": fmt, "point_length": POINT_SIZE[fmt] + extra, "record": record(rec).hex(),
                      "chunk": bytes(changed[: listed(len(chunk))]).hex(), "count": count, "fault": fault})

    says_compressor_2 = lambda r: struct.pack("<H", 2) + r[2:]  # noqa: E731
    for fmt in (6, 7, 8):
        case(f"sound format {fmt}", fmt, None)
    case("sound format 7 with 3 extra bytes", 7, None, extra=3)
    case("sound format 7, record saying compressor 2", 7, None, record=says_compressor_2)
    case("Z layer size's high byte", 7, "layers", edit=z_layer_high_byte(36))
    case("Z layer size's high byte, record saying compressor 2", 7, "layers", edit=z_layer_high_byte(36),
         record=says_compressor_2)
    case("Z layer size's high byte, format 8 with extra bytes", 8, "layers", extra=2, edit=z_layer_high_byte(40))
    case("last layer one byte too long", 8, "layers", edit=word(11, lambda v: v + 1, 38))
    case("last extra byte's layer one byte too long", 7, "layers", extra=3, edit=word(13, lambda v: v + 1, 39))
    case("a layer of 4 GiB", 6, "layers", edit=word(1, lambda v: 2**32 - 1, 30))
    case("listed one byte short", 6, "layers", listed=lambda n: n - 1)
    case("listed too short for its layer sizes", 7, "short", listed=lambda n: 36 + 4 + 4 * 10 - 1)
    case("listed too short for its first point", 6, "short", listed=lambda n: 29)
    case("its own count changed", 6, "count", edit=word(0, lambda v: 7, 30))
    case("listed with another count", 7, "count", count=POINTS + 1)
    case("both counts 2^31 - 1", 6, "dense", edit=word(0, lambda v: 2**31 - 1, 30), count=2**31 - 1)
    case("sound point-wise format 3", 3, None)
    case("point-wise format 1 too short for a point", 1, "short", listed=lambda n: 27)
    case("point-wise format 3 listed with 2^40 points", 3, "dense", count=2**40)
    return cases


def vectors_text() -> str:
    def rows(cases: list[dict[str, Any]]) -> str:
        return ",\n".join("  " + json.dumps(c, ensure_ascii=False) for c in cases)

    return ("{\n \"format\": " + json.dumps(FORMAT, ensure_ascii=False) + ",\n \"records\": [\n"
            + rows(record_cases()) + "\n ],\n \"chunks\": [\n" + rows(chunk_cases()) + "\n ]\n}\n")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
    VECTORS_PATH.write_text(vectors_text(), encoding="utf-8")
    print(f"wrote {len(record_cases())} records and {len(chunk_cases())} chunks to {VECTORS_PATH.name}")

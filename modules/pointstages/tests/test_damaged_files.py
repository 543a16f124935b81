"""Damaged and hostile LAS, LAZ, COPC and E57 files: every one ends in the reader's StageError
naming the file and what is wrong, without hanging, allocating by a lying count or reading short."""
from __future__ import annotations

import io
import os
import re
import struct
from collections.abc import Callable
from pathlib import Path

import heskin
import laspy
import lazrs
import numpy as np
import pytest
from laspy.vlrs.vlrlist import VLRList
from synthcloud import generate

from pointstages import Reader, StageError, Writer
from pointstages.las.file import open_checked
from pointstages.e57.scan import write_scan
from pointstages.tests.e57_pages import with_xml
from pointstages.tests.samples import cloud

N_POINTS = 1000


@pytest.fixture(scope="module")
def bases(tmp_path_factory: pytest.TempPathFactory) -> dict[str, bytes]:
    """Sound files to damage: LAS 1.4 format 7 with an EVLR, a LAS 1.2 format 3 and its LAZ
    (point-wise chunks), a format-7 LAZ of several layered chunks and a COPC file."""
    tmp = tmp_path_factory.mktemp("bases")
    generate(tmp / "f3.las", N_POINTS, fmt=3, seed=1)
    laspy.read(tmp / "f3.las").write(tmp / "f3.laz")
    generate(tmp / "f7.laz", 120_000, fmt=7, seed=2)
    las = laspy.read(tmp / "f7.laz")
    las.points = las.points[:N_POINTS]
    las.header.evlrs = VLRList([laspy.VLR("lumivex", 1, "test", b"payload")])
    las.write(tmp / "f7.las")
    Writer.copc(filename=str(tmp / "c.copc.laz")).pipeline(cloud(5000)).execute()
    return {name: (tmp / name).read_bytes() for name in ("f3.las", "f3.laz", "f7.las", "f7.laz", "c.copc.laz")}


def put(at: int, fmt: str, *values: object) -> Callable[[bytes], bytes]:
    def change(data: bytes) -> bytes:
        out = bytearray(data)
        struct.pack_into(fmt, out, at, *values)
        return bytes(out)

    return change


def cut(keep: Callable[[bytes], int]) -> Callable[[bytes], bytes]:
    return lambda data: data[: keep(data)]


def offset_to_point(data: bytes) -> int:
    return struct.unpack_from("<I", data, 96)[0]


def chunk_table_at(data: bytes) -> int:
    return struct.unpack_from("<q", data, offset_to_point(data))[0]


def laz_chunk_damaged(data: bytes) -> bytes:
    """The first chunk's bytes past its raw first point overwritten with garbage."""
    out = bytearray(data)
    start = offset_to_point(data) + 8 + 40
    out[start: start + 400] = np.random.default_rng(0).integers(0, 256, 400, dtype=np.uint8).tobytes()
    return bytes(out)


def laszip_item_size(data: bytes) -> bytes:
    """The first item of the laszip VLR made 8 bytes longer than the header's records."""
    payload = data.index(b"laszip encoded") - 2 + 54
    return put(payload + 36, "<H", struct.unpack_from("<H", data, payload + 36)[0] + 8)(data)


def laszip_payload(data: bytes) -> int:
    return data.index(b"laszip encoded") - 2 + 54


def first_chunk_word(index: int, change: Callable[[int], int]) -> Callable[[bytes], bytes]:
    """Change uint32 number `index` past the raw first point of the first layered chunk: 0 is
    its point count, then its layer sizes."""
    def damage(data: bytes) -> bytes:
        raw_len = heskin.chunk_shape(data[laszip_payload(data):]).raw_len
        at = offset_to_point(data) + 8 + raw_len + 4 * index
        return put(at, "<I", change(struct.unpack_from("<I", data, at)[0]))(data)

    return damage


def z_layer_high_byte(data: bytes) -> bytes:
    """The high byte of the first chunk's Z layer size XOR 0x5A: about 1.5 GB more than it holds."""
    raw_len = heskin.chunk_shape(data[laszip_payload(data):]).raw_len
    at = offset_to_point(data) + 8 + raw_len + 4 * 2 + 3
    return data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]


def laz_record_says_compressor_2(data: bytes) -> bytes:
    """The LAZ record's compressor field saying point-wise chunks; its items, by which lazrs
    lays the chunks out, still layered ones."""
    return put(laszip_payload(data), "<H", 2)(data)


def second_laz_record_point_wise(data: bytes) -> bytes:
    """A second LAZ record after the VLRs, describing point-wise chunks of as many bytes a point
    (compressor 2, Point10, GpsTime, RGB12 and extra bytes); the points, their chunk table
    offset and the EVLRs move along. Readers take the first."""
    payload = laszip_payload(data)
    items = [(6, 20, 2), (7, 8, 2), (8, 6, 2), (0, struct.unpack_from("<H", data, 105)[0] - 34, 2)]
    copy = (struct.pack("<H", 2) + data[payload + 2: payload + 32] + struct.pack("<H", len(items))
            + b"".join(struct.pack("<3H", *item) for item in items))
    record = struct.pack("<H16sHH32s", 0, b"laszip encoded", 22204, len(copy), b"") + copy
    start = offset_to_point(data)
    out = bytearray(data[:start] + record + data[start:])
    struct.pack_into("<I", out, 96, start + len(record))
    struct.pack_into("<I", out, 100, struct.unpack_from("<I", data, 100)[0] + 1)
    struct.pack_into("<q", out, start + len(record), chunk_table_at(data) + len(record))
    if struct.unpack_from("<I", data, 243)[0]:
        struct.pack_into("<Q", out, 235, struct.unpack_from("<Q", data, 235)[0] + len(record))
    return bytes(out)


def fixed_chunks_count_huge(data: bytes) -> bytes:
    """A LAS 1.2 LAZ whose fixed chunk size and point count both say 4294967280: the chunk table
    agrees (one chunk, the last, holds the rest), only the chunk's bytes cannot."""
    return put(107, "<I", 0xFFFFFFF0)(put(laszip_payload(data) + 12, "<I", 0xFFFFFFF0)(data))


def fixed_chunk_size_huge(data: bytes) -> bytes:
    """A LAS 1.2 LAZ of one chunk whose fixed chunk size says 4294967280: the chunk table and the
    count agree, but a decoder would size its buffer by the chunk size."""
    return put(laszip_payload(data) + 12, "<I", 0xFFFFFFF0)(data)


def variable_chunks_count_huge(data: bytes) -> bytes:
    """A LAS 1.2 LAZ recompressed in one variable-size chunk whose chunk table and header both
    say 2147483632 points (the table codes counts as 32-bit differences)."""
    stated = 0x7FFFFFF0
    las = laspy.read(io.BytesIO(data))
    records = np.frombuffer(bytes(las.points.array), np.uint8).reshape(len(las.points), -1)
    vlr = lazrs.LazVlr.new_for_compression(las.header.point_format.id, 0, True)
    out = io.BytesIO()
    compressor = lazrs.LasZipCompressor(out, vlr)
    compressor.compress_chunks([records])
    compressor.done()
    (_, size), *_ = lazrs.read_chunk_table(io.BytesIO(out.getvalue()), vlr)
    table = io.BytesIO()
    lazrs.write_chunk_table(table, [(stated, size)], vlr)
    start = offset_to_point(data)
    head = bytearray(data[:start])
    payload = bytes(vlr.record_data())
    head[laszip_payload(data): laszip_payload(data) + len(payload)] = payload
    struct.pack_into("<I", head, 107, stated)
    return bytes(head) + struct.pack("<q", start + 8 + size) + out.getvalue()[8: 8 + size] + table.getvalue()


def vlr_user_not_text(data: bytes) -> bytes:
    header_size = struct.unpack_from("<H", data, 94)[0]
    return put(header_size + 2, "16s", b"\xff\xfe\xfd bad text")(data)


# (case id, base file, damage, reader stage, "read" or "quickinfo", what the message says)
CASES: list[tuple[str, str, Callable[[bytes], bytes], str, str, str]] = [
    ("vlr-count-huge", "f7.las", put(100, "<I", 0xFFFFFFFF), "las", "quickinfo", "header states 4294967295 VLRs"),
    ("vlr-count-huge-read", "f3.las", put(100, "<I", 0xFFFFFFFF), "las", "read", "header states 4294967295 VLRs"),
    ("vlr-count-huge-copc", "c.copc.laz", put(100, "<I", 0xFFFFFFFF), "copc", "read", "header states 4294967295 VLRs"),
    ("vlr-count-huge-copc-info", "c.copc.laz", put(100, "<I", 0xFFFFFFFF), "copc", "quickinfo", "4294967295 VLRs"),
    ("vlr-length-past-points", "f7.las", put(375 + 20, "<H", 0xFFFF), "las", "read", "VLR 0 (65535 bytes) runs past"),
    ("evlr-count-huge", "f7.las", put(243, "<I", 0xFFFFFFFF), "las", "quickinfo", "header states 4294967295 EVLRs"),
    ("evlr-start-past-end", "f7.las", put(235, "<Q", 2**62), "las", "read", "EVLRs from offset"),
    ("evlr-length-huge", "f7.las", lambda d: put(struct.unpack_from("<Q", d, 235)[0] + 20, "<Q", 2**60)(d),
     "las", "read", "EVLR 0 (1152921504606846976 bytes) runs past the end"),
    ("point-count-huge-14", "f7.las", put(247, "<Q", 2**40), "las", "read",
     f"header states {2**40} points but the file holds only {N_POINTS}"),
    ("point-count-huge-12", "f3.las", put(107, "<I", 0xFFFFFFFF), "las", "read",
     f"header states 4294967295 points but the file holds only {N_POINTS}"),
    ("cut-at-record-boundary", "f3.las", cut(lambda d: offset_to_point(d) + 10 * 34), "las", "read",
     f"header states {N_POINTS} points but the file holds only 10"),
    ("cut-inside-record", "f3.las", cut(lambda d: len(d) - 5), "las", "read",
     f"header states {N_POINTS} points but the file holds only {N_POINTS - 1}"),
    ("cut-inside-header", "f7.las", cut(lambda d: 300), "las", "quickinfo", "file ends inside the LAS 1.4 header"),
    ("point-offset-past-end", "f3.las", put(96, "<I", 0xFFFFFF00), "las", "quickinfo", "point data offset 4294967040"),
    ("record-too-short", "f3.las", put(105, "<H", 20), "las", "read", "point record length 20 is shorter than format 3"),
    ("scale-zero", "f3.las", put(131, "<d", 0.0), "las", "read", "scale_x is 0.0"),
    ("scale-nan", "f7.las", put(139, "<d", float("nan")), "las", "quickinfo", "scale_y is nan"),
    ("scale-inf", "f7.laz", put(147, "<d", float("inf")), "las", "read", "scale_z is inf"),
    ("offset-nan", "f3.las", put(155, "<d", float("nan")), "las", "read", "offset_x is nan"),
    ("vlr-text-not-utf8", "f7.las", vlr_user_not_text, "las", "quickinfo", "damaged file: UnicodeDecodeError"),
    ("laz-count-huge", "f7.laz", put(247, "<Q", 2**40), "las", "read",
     f"header states {2**40} points but the chunk table's 3 chunks of 50000 hold 150000 at most"),
    ("laz-count-short", "f7.laz", put(247, "<Q", 1000), "las", "read", "header states 1000 points but the chunk table"),
    ("laz-table-offset-garbage", "f7.laz", lambda d: put(offset_to_point(d), "<q", 2**62)(d), "las", "read",
     "chunk table offset 4611686018427387904 lies outside the point data"),
    ("laz-table-chunks-huge", "f7.laz", lambda d: put(chunk_table_at(d) + 4, "<I", 0xFFFFFFFF)(d), "las", "read",
     "chunk table lists 4294967295 chunks"),
    ("laz-vlr-point-size", "f7.laz", laszip_item_size, "las", "read", "laszip VLR describes points of 44 bytes, the header 36"),
    ("laz-cut", "f7.laz", cut(lambda d: len(d) // 2), "las", "read", "chunk table offset"),
    ("laz-chunk-layers-damaged", "f7.laz", laz_chunk_damaged, "las", "read", "LAZ chunk at byte 0 states layers of"),
    ("laz-chunk-damaged", "f3.laz", laz_chunk_damaged, "las", "read", "damaged file: LazrsError"),
    ("copc-z-layer-size", "c.copc.laz", z_layer_high_byte, "copc", "read", "節の圧縮データが壊れています"),
    ("copc-z-layer-size-as-laz", "c.copc.laz", z_layer_high_byte, "las", "read", "LAZ chunk at byte 0 states layers of"),
    ("laz-chunk-count-changed", "f7.laz", first_chunk_word(0, lambda v: 7), "las", "read",
     "LAZ chunk at byte 0 states 7 points, the chunk table 50000"),
    ("laz-fixed-chunk-count-huge", "f3.laz", fixed_chunks_count_huge, "las", "read", "LAZ chunk at byte 0 claims 4294967280 points in only"),
    ("laz-variable-chunk-count-huge", "f3.laz", variable_chunks_count_huge, "las", "read",
     "LAZ chunk at byte 0 claims 2147483632 points in only"),
    ("copc-cut-in-info", "c.copc.laz", cut(lambda d: 375 + 54 + 100), "copc", "read",
     "point data offset 683 lies past the end of the file (529 bytes)"),
    ("point-offset-in-header", "f3.las", put(96, "<I", 100), "las", "read", "point data offset 100 lies inside the header"),
    ("copc-info-shortened", "c.copc.laz", put(375 + 20, "<H", 30), "copc", "read", "damaged file: "),
    ("copc-hierarchy-count", "c.copc.laz", put(247, "<Q", 10), "copc", "read",
     "header states 10 points but the hierarchy holds 5000"),
]


def _run(path: Path, stage: str, action: str) -> None:
    reader = getattr(Reader, stage)(filename=str(path))
    if action == "read":
        reader.pipeline().execute()
    else:
        _ = reader.pipeline().quickinfo


@pytest.mark.parametrize("base, damage, stage, action, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_damaged_file_is_the_readers_error(tmp_path: Path, bases: dict[str, bytes], base: str,
                                           damage: Callable[[bytes], bytes], stage: str, action: str,
                                           message: str) -> None:
    path = tmp_path / f"bad-{base}"
    path.write_bytes(damage(bases[base]))
    with pytest.raises(StageError) as err:
        _run(path, stage, action)
    text = str(err.value)
    assert text.startswith(f"readers.{stage}: '{path}': ") and text.count(str(path)) == 1, text
    assert message in text, text


# (base file, damage, what the refusal says): chunks whose own figures their bytes cannot hold.
LYING_CHUNKS = {
    "copc-z-layer-size": ("c.copc.laz", z_layer_high_byte, "states layers of"),
    # The chunks are laid out as lazrs lays them out, by the items of the record readers take.
    "z-layer-size-record-says-point-wise": ("f7.laz", lambda d: z_layer_high_byte(laz_record_says_compressor_2(d)),
                                            "states layers of"),
    "z-layer-size-second-record-point-wise": ("f7.laz", lambda d: second_laz_record_point_wise(z_layer_high_byte(d)),
                                              "states layers of"),
    "layered-count-changed": ("f7.laz", first_chunk_word(0, lambda v: 7), "states 7 points, the chunk table 50000"),
    "pointwise-fixed-count-huge": ("f3.laz", fixed_chunks_count_huge, "claims 4294967280 points in only"),
    "fixed-chunk-size-huge": ("f3.laz", fixed_chunk_size_huge, "chunk size of 4294967280 points lies far beyond"),
    "pointwise-variable-count-huge": ("f3.laz", variable_chunks_count_huge, "claims 2147483632 points in only"),
}


@pytest.mark.parametrize("base, damage, message", LYING_CHUNKS.values(), ids=LYING_CHUNKS.keys())
def test_a_file_whose_chunks_lie_is_refused_before_a_decoder_opens_it(tmp_path: Path, bases: dict[str, bytes], base: str,
                                                                      damage: Callable[[bytes], bytes], message: str) -> None:
    """open_checked is what every tool that reads with laspy asks first (laspy and lazrs size
    their buffers by what the chunks state)."""
    path = tmp_path / f"bad-{base}"
    path.write_bytes(damage(bases[base]))
    with pytest.raises(StageError, match=re.escape(message)):
        open_checked(str(path)).close()


def test_damaged_input_writes_nothing(tmp_path: Path, bases: dict[str, bytes]) -> None:
    src, out = tmp_path / "in.las", tmp_path / "out.laz"
    src.write_bytes(bases["f3.las"][: offset_to_point(bases["f3.las"]) + 10 * 34])
    with pytest.raises(StageError, match="holds only 10"):
        (Reader(str(src)) | Writer(str(out))).execute()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.las"]


@pytest.mark.parametrize("stage", ["las", "copc"])
@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_non_regular_files_are_refused_without_blocking(tmp_path: Path, stage: str, kind: str) -> None:
    path = tmp_path / "x.copc.laz"
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    with pytest.raises(StageError, match=f"^readers.{stage}: '{path}': "):
        _run(path, stage, "read")


def test_sound_files_still_read(tmp_path: Path, bases: dict[str, bytes]) -> None:
    for name, data in bases.items():
        path = tmp_path / name
        path.write_bytes(data)
        p = Reader(str(path)).pipeline()
        assert p.execute() == len(laspy.read(path).points)


@pytest.fixture(scope="module")
def e57_base(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    path = tmp_path_factory.mktemp("e57") / "s.e57"
    n = 1000
    write_scan(str(path), {"cartesianX": np.arange(n, dtype=np.float64), "cartesianY": np.zeros(n),
                           "cartesianZ": np.ones(n), "intensity": np.arange(n) % 100})
    return path.read_bytes()


E57_CASES: list[tuple[str, Callable[[bytes], bytes], str, str]] = [
    ("record-count-absurd", lambda d: with_xml(d, b'recordCount="1000"', b'recordCount="999999999999999"'),
     "read", "scan 0 states 999999999999999 points, more than the file can hold"),
    ("record-count-above-data", lambda d: with_xml(d, b'recordCount="1000"', b'recordCount="1001"'),
     "read", ""),
    ("cut", lambda d: d[: len(d) // 2], "quickinfo", ""),
    ("page-checksum", lambda d: d[:2000] + bytes([d[2000] ^ 0xFF]) + d[2001:], "read", ""),
    ("not-e57", lambda d: b"garbage" * 500, "quickinfo", ""),
]


@pytest.mark.parametrize("damage, action, message", [c[1:] for c in E57_CASES], ids=[c[0] for c in E57_CASES])
def test_damaged_e57_is_the_readers_error(tmp_path: Path, e57_base: bytes, damage: Callable[[bytes], bytes],
                                          action: str, message: str) -> None:
    path = tmp_path / "bad.e57"
    path.write_bytes(damage(e57_base))
    with pytest.raises(StageError) as err:
        _run(path, "e57", action)
    assert str(err.value).startswith(f"readers.e57: '{path}': {message}"), err.value
    # libe57's debug report (its source lines and context) once followed, over many lines.
    assert "\n" not in str(err.value) and "Debug info" not in str(err.value), err.value


def test_e57_forgery_keeps_a_sound_file_sound(tmp_path: Path, e57_base: bytes) -> None:
    path = tmp_path / "same.e57"
    path.write_bytes(with_xml(e57_base, b'recordCount="1000"', b'recordCount="1000" '))
    assert Reader(str(path)).pipeline().execute() == 1000


@pytest.mark.parametrize("action", ["read", "quickinfo"])
def test_e57_fifo_is_refused_without_blocking(tmp_path: Path, action: str) -> None:
    path = tmp_path / "x.e57"
    os.mkfifo(path)
    with pytest.raises(StageError, match=f"^readers.e57: '{path}': not a regular file"):
        _run(path, "e57", action)

"""A LAS/LAZ file's layout, checked against the file's size before laspy or lazrs touch it.

laspy trusts the header: a lying VLR count loops for ever, a lying point count allocates by it
and a file cut short reads as fewer points without a word. Here every count and length is
held against the bytes that can hold it: VLRs against the point data offset, EVLRs against the
file's end, uncompressed points exactly against the file, compressed points against the chunk
table (each chunk begins with a raw point, so the table cannot list more chunks than that), and
what each chunk states about itself against its bytes (heskin's chunk check).
"""
from __future__ import annotations

import math
import os
import struct
from collections.abc import Iterator
from dataclasses import dataclass
from typing import BinaryIO

import heskin
import laspy
import lazrs
import safe_files

from .._errors import StageError

SIGNATURE: bytes = b"LASF"
VLR_HEADER = struct.Struct("<H16sHH32s")
EVLR_HEADER = struct.Struct("<H16sHQ32s")
# The smallest header each minor version can have (1.3 adds the waveform offset, 1.4 the EVLRs).
MIN_HEADER: dict[int, int] = {0: 227, 1: 227, 2: 227, 3: 235, 4: 375}
# Record length of point formats 0-10 without extra bytes.
POINT_SIZE: tuple[int, ...] = (20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67)
# The most a decoder's chunk buffer may take beyond a file's own points (the writers' usual chunk
# size of 50,000 points of the longest standard record is 3.4 MB).
SPARE_CHUNK_BYTES: int = 64 << 20
_LAS_FAULTS = (OSError, ValueError, struct.error, lazrs.LazrsError)
# What laspy and lazrs raise on damaged bytes (UnicodeDecodeError is a ValueError).
READ_FAULTS: tuple[type[Exception], ...] = (
    OSError, ValueError, struct.error, EOFError, IndexError, KeyError, MemoryError, laspy.LaspyException,
    lazrs.LazrsError,
)


def fault_text(e: BaseException) -> str:
    """What a fault from READ_FAULTS says about the file."""
    if isinstance(e, MemoryError):
        return "not enough memory to read it"
    return f"damaged file: {type(e).__name__}: {e}"


@dataclass(frozen=True)
class LasLayout:
    """Where a LAS/LAZ file's parts lie, every one inside the file."""

    size: int
    minor: int
    offset_to_point: int
    point_format: int
    point_len: int
    count: int
    compressed: bool
    # (points, bytes) per chunk of a LAZ file, its chunks starting 8 bytes past offset_to_point.
    chunks: tuple[tuple[int, int], ...] = ()
    laszip: bytes = b""


def _read_at(f: BinaryIO, offset: int, n: int, what: str) -> bytes:
    f.seek(offset)
    data = f.read(n)
    if len(data) != n:
        raise StageError(f"file ends inside the {what} (offset {offset}, {n} bytes)")
    return data


def inspect(f: BinaryIO, points: bool = True) -> LasLayout:
    """The layout of the LAS/LAZ file open in `f`; a count or length the file cannot hold is a
    StageError saying what is wrong (the caller adds stage and file name). Without `points`
    only the header and the (E)VLRs are checked, for a summary that reads no points."""
    try:
        return _inspect(f, points)
    except _LAS_FAULTS as e:
        raise StageError(f"damaged file: {e}") from None


def open_checked(path: str) -> BinaryIO:
    """The LAS/LAZ file at `path` open and rewound once `inspect` found every count and length
    inside it, for a reader that reads by the header (laspy); a file that is not regular is
    refused first (NotRegularFile)."""
    f = safe_files.open_regular(path)
    try:
        inspect(f)
        f.seek(0)
    except BaseException:
        f.close()
        raise
    return f


def _inspect(f: BinaryIO, points: bool) -> LasLayout:
    size = os.fstat(f.fileno()).st_size
    head = f.read(MIN_HEADER[4])
    if len(head) < MIN_HEADER[0] or head[:4] != SIGNATURE:
        raise StageError("not a LAS file (no LASF signature and header)")
    major, minor = head[24], head[25]
    if major != 1 or minor not in MIN_HEADER:
        raise StageError(f"unsupported LAS version {major}.{minor}")
    header_size, offset_to_point, n_vlr = struct.unpack_from("<HII", head, 94)
    fmt_byte, point_len, legacy_count = struct.unpack_from("<BHI", head, 104)
    if len(head) < MIN_HEADER[minor]:
        raise StageError(f"file ends inside the LAS 1.{minor} header")
    if not MIN_HEADER[minor] <= header_size <= size:
        raise StageError(f"header size {header_size} does not fit LAS 1.{minor} or the file ({size} bytes)")
    if offset_to_point > size:
        raise StageError(f"point data offset {offset_to_point} lies past the end of the file ({size} bytes)")
    if offset_to_point < header_size:
        raise StageError(f"point data offset {offset_to_point} lies inside the header ({header_size} bytes)")
    scales = struct.unpack_from("<3d", head, 131)
    offsets = struct.unpack_from("<3d", head, 155)
    for axis, scale, offset in zip("xyz", scales, offsets):
        if scale == 0.0 or not math.isfinite(scale):
            raise StageError(f"scale_{axis} is {scale}: coordinates would be lost")
        if not math.isfinite(offset):
            raise StageError(f"offset_{axis} is {offset}")
    point_format = fmt_byte & 0x3F
    compressed = bool(fmt_byte & 0x80) and not fmt_byte & 0x40
    if point_format >= len(POINT_SIZE):
        raise StageError(f"unknown point format {point_format}")
    if point_len < POINT_SIZE[point_format]:
        raise StageError(f"point record length {point_len} is shorter than format {point_format} needs "
                         f"({POINT_SIZE[point_format]} bytes)")
    count = struct.unpack_from("<Q", head, 247)[0] if minor >= 4 else legacy_count

    laszip = _vlrs(f, header_size, offset_to_point, n_vlr)
    points_end = size
    if minor >= 4:
        evlr_start, n_evlr = struct.unpack_from("<QI", head, 235)
        if n_evlr:
            _evlrs(f, size, offset_to_point, evlr_start, n_evlr)
            points_end = evlr_start
    layout = dict(size=size, minor=minor, offset_to_point=offset_to_point, point_format=point_format,
                  point_len=point_len, count=count, compressed=compressed)
    if not points:
        return LasLayout(**layout)
    if not compressed:
        room = (points_end - offset_to_point) // point_len
        if count > room:
            raise StageError(f"header states {count} points but the file holds only {room} "
                             f"(cut short, or a wrong count)")
        return LasLayout(**layout)
    if laszip is None:
        raise StageError("compressed points without a laszip VLR")
    chunks = _chunk_table(f, offset_to_point, points_end, point_len, count, laszip)
    _check_chunks(f, offset_to_point + 8, chunks, laszip)
    return LasLayout(**layout, chunks=chunks, laszip=laszip)


def _vlrs(f: BinaryIO, header_size: int, offset_to_point: int, n_vlr: int) -> bytes | None:
    """Walk the VLRs, which must end by the point data; the LAZ record's payload, if any (the
    one every reader takes: heskin.laz_record)."""
    room = offset_to_point - header_size
    if n_vlr * VLR_HEADER.size > room:
        raise StageError(f"header states {n_vlr} VLRs but only {room} bytes lie before the points")
    block = _read_at(f, header_size, room, "VLRs")

    def records() -> Iterator[tuple[bytes, int, bytes]]:
        at = 0
        for i in range(n_vlr):
            _, user, record_id, length, _ = VLR_HEADER.unpack_from(block, at)
            at += VLR_HEADER.size
            if at + length > room:
                raise StageError(f"VLR {i} ({length} bytes) runs past the start of the points")
            yield user, record_id, block[at: at + length]
            at += length

    return heskin.laz_record(records())


def _evlrs(f: BinaryIO, size: int, offset_to_point: int, start: int, n_evlr: int) -> None:
    if not offset_to_point <= start <= size or n_evlr * EVLR_HEADER.size > size - start:
        raise StageError(f"header states {n_evlr} EVLRs from offset {start}, which the file ({size} bytes) cannot hold")
    at = start
    for i in range(n_evlr):
        length = EVLR_HEADER.unpack(_read_at(f, at, EVLR_HEADER.size, f"EVLR {i}"))[3]
        at += EVLR_HEADER.size
        if length > size - at:
            raise StageError(f"EVLR {i} ({length} bytes) runs past the end of the file")
        at += length


def _chunk_table(f: BinaryIO, offset_to_point: int, points_end: int, point_len: int, count: int,
                 laszip: bytes) -> tuple[tuple[int, int], ...]:
    """(points, bytes) of each chunk, all inside the point data, together holding `count` points."""
    vlr = lazrs.LazVlr(laszip)
    if vlr.item_size() != point_len:
        raise StageError(f"laszip VLR describes points of {vlr.item_size()} bytes, the header {point_len}")
    data_start = offset_to_point + 8
    (table_at,) = struct.unpack("<q", _read_at(f, offset_to_point, 8, "chunk table offset"))
    if count == 0:
        return ()
    if table_at == -1:  # a streaming writer leaves the offset at the file's end
        (table_at,) = struct.unpack("<q", _read_at(f, points_end - 8, 8, "chunk table offset"))
    if not data_start <= table_at <= points_end - 8:
        raise StageError(f"chunk table offset {table_at} lies outside the point data")
    n_chunks = struct.unpack("<I", _read_at(f, table_at + 4, 4, "chunk table"))[0]
    if n_chunks * point_len > table_at - data_start:
        raise StageError(f"chunk table lists {n_chunks} chunks, more than the point data can hold")
    f.seek(table_at)
    table = tuple((int(n), int(b)) for n, b in lazrs.read_chunk_table_only(f, vlr))
    if sum(b for _, b in table) > table_at - data_start:
        raise StageError("chunk table's chunks run past the point data")
    if vlr.uses_variable_size_chunks():
        held = sum(n for n, _ in table)
        if held != count:
            raise StageError(f"header states {count} points but the chunk table holds {held}")
        return table
    per = vlr.chunk_size()
    if not (len(table) - 1) * per < count <= len(table) * per:
        raise StageError(f"header states {count} points but the chunk table's {len(table)} chunks "
                         f"of {per} hold {len(table) * per} at most")
    # lazrs sizes its buffer by the chunk size, not by the points the one chunk of a small file
    # holds: a chunk size beyond the file's points may ask for a small file's buffer, no more.
    if per > count and per * point_len > SPARE_CHUNK_BYTES:
        raise StageError(f"laszip VLR's chunk size of {per} points lies far beyond the file's {count} points")
    # A table of fixed-size chunks holds no counts: every chunk but the last is full.
    last = count - (len(table) - 1) * per
    return tuple((per, b) for _, b in table[:-1]) + ((last, table[-1][1]),)


def _check_chunks(f: BinaryIO, data_start: int, chunks: tuple[tuple[int, int], ...], laszip: bytes) -> None:
    """What each chunk states about itself must fit its bytes (heskin.chunk_fault): lazrs sizes
    its buffers by a layered chunk's layer sizes before it finds that the chunk cannot hold them.
    Chunks are named by their first byte past the chunk table offset."""
    try:
        shape = heskin.chunk_shape(laszip)
    except heskin.CopcError:
        raise StageError("laszip VLR describes chunks lazrs cannot decode") from None
    at = 0
    for count, size in chunks:
        head = os.pread(f.fileno(), min(size, shape.head_len), data_start + at)
        fault = heskin.chunk_fault(head, size, count, shape)
        if fault is not None:
            raise StageError(_CHUNK_FAULTS[fault[0]].format(at=at, size=size, count=count, stated=fault[1]))
        at += size


_CHUNK_FAULTS: dict[heskin.ChunkFault, str] = {
    heskin.ChunkFault.SHORT: "LAZ chunk at byte {at} ({size} bytes) is too short to hold its first point",
    heskin.ChunkFault.COUNT: "LAZ chunk at byte {at} states {stated} points, the chunk table {count}",
    heskin.ChunkFault.LAYERS: "LAZ chunk at byte {at} states layers of {stated} bytes in a chunk of {size}",
    heskin.ChunkFault.DENSE: "LAZ chunk at byte {at} claims {count} points in only {size} bytes",
}

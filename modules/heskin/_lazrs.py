"""The one door to lazrs: loaded at first use, so reading a layout needs numpy only."""
from __future__ import annotations

import functools
import io
from types import ModuleType
from typing import BinaryIO

import numpy as np


@functools.cache
def lib() -> ModuleType:
    import lazrs

    return lazrs


def decode_chunks(chunks: bytes, laszip_record_data: bytes, out: np.ndarray, table: list[tuple[int, int]]) -> None:
    """Decode whole chunks laid back to back, (points, bytes) each in table, into out
    (uint8, C order, exactly their points); several chunks are decoded in parallel on
    lazrs's threads."""
    lib().decompress_points_with_chunk_table(chunks, laszip_record_data, out, table)


def compression_vlr(pdrf: int, extra_bytes: int):  # -> lazrs.LazVlr
    """Compression parameters for pdrf with extra bytes, variable-size chunks."""
    return lib().LazVlr.new_for_compression(pdrf, extra_bytes, True)


def compressor(f: BinaryIO, vlr):  # -> lazrs.LasZipCompressor
    return lib().LasZipCompressor(f, vlr)


def compress_chunks(vlr, parts: list[np.ndarray]) -> tuple[memoryview, list[tuple[int, int]]]:
    """Each array (uint8, C order) compressed as one chunk, the chunks in parallel on lazrs's
    threads: (the chunks back to back, (points, bytes) per chunk)."""
    if not parts:
        return memoryview(b""), []
    out = io.BytesIO()
    comp = lib().ParLasZipCompressor(out, vlr)
    comp.reserve_offset_to_chunk_table()
    comp.compress_chunks(parts)
    comp.done()
    out.seek(0)
    table = [(int(count), int(size)) for count, size in lib().read_chunk_table(out, vlr)]
    # Past the 8-byte offset ParLasZipCompressor reserves: the chunks, then its chunk table.
    return memoryview(out.getvalue())[8:], table


def chunk_table_bytes(table: list[tuple[int, int]], vlr) -> bytes:
    """The LAZ chunk table for (points, bytes) per chunk, as lazrs's compressors write it."""
    out = io.BytesIO()
    lib().write_chunk_table(out, table, vlr)
    return out.getvalue()

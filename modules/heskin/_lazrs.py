"""The one door to lazrs: loaded at first use, so reading a layout needs numpy only."""
from __future__ import annotations

import functools
import io
from collections.abc import Callable
from types import ModuleType
from typing import Any, BinaryIO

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


class _KeptErrors:
    """The open file as lazrs calls it (seek, write, flush), keeping the system's error of a
    call that failed: lazrs reports it only as "Failed to call seek" (or write, flush)."""

    def __init__(self, f: BinaryIO) -> None:
        self.f = f
        self.error: OSError | None = None

    def seek(self, *args: int) -> int:
        return self._kept(self.f.seek, *args)

    def write(self, data: bytes) -> int:
        return self._kept(self.f.write, data)

    def flush(self) -> None:
        self._kept(self.f.flush)

    def _kept(self, call: Callable[..., Any], *args: Any) -> Any:
        try:
            return call(*args)
        except OSError as e:
            self.error = e
            raise


class Compressor:
    """lazrs's compressor of point records into the open file `f` (the file's position is the
    point data's start). A write of the file that fails (a full disk) leaves as the system's
    error, which lazrs would give without its number, so that it is told as what it is."""

    def __init__(self, f: BinaryIO, vlr: Any) -> None:  # vlr: lazrs.LazVlr
        self._file = _KeptErrors(f)
        self._comp = lib().LasZipCompressor(self._file, vlr)

    def reserve_offset_to_chunk_table(self) -> None:
        self._call(self._comp.reserve_offset_to_chunk_table)

    def compress_many(self, records: np.ndarray) -> None:
        self._call(self._comp.compress_many, records)

    def finish_current_chunk(self) -> None:
        self._call(self._comp.finish_current_chunk)

    def _call(self, method: Callable[..., None], *args: Any) -> None:
        self._file.error = None
        try:
            method(*args)
        except lib().LazrsError as e:
            if self._file.error is None:
                raise
            raise self._file.error from e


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

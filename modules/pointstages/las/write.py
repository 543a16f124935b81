"""A LAS or LAZ file from a laspy header and point records, byte for byte as laspy's LasWriter
writes them, without its serial passes.

The header's statistics (bounds, points per return) come from one parallel pass of the C++
core where laspy sorts the return numbers; being known before the header is written, the header
goes out once, complete. LAS records are made straight in the file's pages (its blocks are
reserved first, then it is mapped), which spares a buffer of the records and the copy into the
page cache; where the file system cannot reserve blocks they are made in memory and written.
LAZ records are made in memory and handed whole to lazrs's parallel compressor, which
compresses their chunks on every core.
"""
from __future__ import annotations

import errno
import io
import mmap
import os
from collections.abc import Callable
from typing import BinaryIO

import laspy
import lazrs
import numpy as np
from laspy.vlrs.known import LasZipVlr

from .dims import subfields


def set_stats(header: laspy.LasHeader, records: np.ndarray, threads: int = 0) -> None:
    """The point count, bounds and points per return of `records` (of header.point_format) in
    `header`, with the values laspy's LasWriter computes, to the last bit."""
    from .. import _core

    fmt = header.point_format
    byte, mask, low = subfields(fmt.id)["return_number"]
    data = records.view(np.uint8).reshape(-1)
    stats = _core.record_stats(data, fmt.size, len(records), fmt.dtype().fields[byte][1], mask, low, threads)
    header.partial_reset()
    header.point_count = len(records)
    if not len(records):
        header.mins = header.maxs = np.zeros(3)
        return
    # laspy: stored extreme * scale + offset, in float64.
    header.mins = np.array(stats["lows"], dtype=np.float64) * header.scales + header.offsets
    header.maxs = np.array(stats["highs"], dtype=np.float64) * header.scales + header.offsets
    header.number_of_points_by_return = np.array(stats["returns"][1:], dtype=np.uint64)
    for vlr in header.vlrs.get("ExtraBytesVlr"):
        vlr.grow(laspy.PackedPointRecord(records, fmt))


def write_las(f: BinaryIO, header: laspy.LasHeader, n: int, pack: Callable[[np.ndarray], None], compress: bool) -> None:
    """A LAS file of `n` points to `f` (opened for reading and writing), LAZ when `compress`:
    `pack(out)` fills `out`, zeroed records of header.point_format, one per point; the header's
    statistics are set from them."""
    fmt = header.point_format
    header.are_points_compressed = compress
    if not compress and n and _reserve(f, len(_header_bytes(header)) + n * fmt.size):
        _write_mapped(f, header, n, pack)
        return
    vlr = lazrs.LazVlr.new_for_compression(fmt.id, fmt.num_extra_bytes) if compress else None
    if vlr is not None:
        header.vlrs.append(LasZipVlr(vlr.record_data()))
    records = np.zeros(n, dtype=fmt.dtype())
    pack(records)
    set_stats(header, records)
    header.write_to(f)
    if vlr is None:
        f.write(records.view(np.uint8).reshape(-1))
    else:
        compress_points(f, records.view(np.uint8).reshape(-1), vlr)


def _reserve(f: BinaryIO, size: int) -> bool:
    """Reserve the blocks of a file of `size` bytes, so that writing its mapped pages cannot meet
    a full disk (that fails here, as an OSError); False where the file system cannot."""
    try:
        os.posix_fallocate(f.fileno(), 0, size)
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EINVAL):
            return False
        raise
    return True


def _write_mapped(f: BinaryIO, header: laspy.LasHeader, n: int, pack: Callable[[np.ndarray], None]) -> None:
    start = len(_header_bytes(header))  # the statistics do not change its size
    # Pages populated in one go by the kernel: several times cheaper than a fault for each.
    # Not closed on an error: the error's frames still show arrays of it; it goes with them.
    mapped = mmap.mmap(f.fileno(), start + n * header.point_format.size, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE)
    records = np.frombuffer(mapped, dtype=header.point_format.dtype(), count=n, offset=start)
    pack(records)
    set_stats(header, records)
    mapped[:start] = _header_bytes(header)
    del records
    mapped.close()


def _header_bytes(header: laspy.LasHeader) -> bytes:
    with io.BytesIO() as out:
        header.write_to(out)
        return out.getvalue()


def compress_points(f: BinaryIO, data: np.ndarray, vlr: lazrs.LazVlr) -> None:
    """Records' bytes after the header, compressed by lazrs on all cores."""
    compressor = lazrs.ParLasZipCompressor(f, vlr)
    if len(data):
        compressor.compress_many(data)
    compressor.done()

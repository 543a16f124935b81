"""A LAS or LAZ file from a laspy header and packed point records, byte for byte as laspy's
LasWriter writes them, without its serial passes.

The header's statistics (bounds, points per return) come from one parallel pass of the C++
core where laspy sorts the return numbers; being known before anything is written, the header
goes out once, complete. Records are handed over whole: to the file in large writes, or to
lazrs's parallel compressor, which compresses their chunks on every core.
"""
from __future__ import annotations

from typing import BinaryIO

import laspy
import lazrs
import numpy as np
from laspy.vlrs.known import LasZipVlr

from .las_dims import subfields

WRITE_BYTES: int = 16 << 20  # bytes per write call: large, yet the page cache takes each in stride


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


def write_las(f: BinaryIO, header: laspy.LasHeader, records: np.ndarray, compress: bool) -> None:
    """Header, VLRs and `records` (packed, of header.point_format) to `f`, LAZ when `compress`;
    the header's statistics are set from the records."""
    set_stats(header, records)
    fmt = header.point_format
    header.are_points_compressed = compress
    vlr = lazrs.LazVlr.new_for_compression(fmt.id, fmt.num_extra_bytes) if compress else None
    if vlr is not None:
        header.vlrs.append(LasZipVlr(vlr.record_data()))
    header.write_to(f)
    write_points(f, records.view(np.uint8).reshape(-1), vlr)


def write_points(f: BinaryIO, data: np.ndarray, vlr: lazrs.LazVlr | None) -> None:
    """The records' bytes after the header; with a laszip VLR compressed by lazrs on all cores."""
    if vlr is None:
        for at in range(0, len(data), WRITE_BYTES):
            f.write(data[at: at + WRITE_BYTES])
        return
    compressor = lazrs.ParLasZipCompressor(f, vlr)
    if len(data):
        compressor.compress_many(data)
    compressor.done()

"""The one door to lazrs: loaded at first use, so reading a layout needs numpy only."""
from __future__ import annotations

import functools
import struct
from types import ModuleType
from typing import BinaryIO

import numpy as np

# LAZ VLR payload: compressor type (uint16 at 0); 3 is layered chunks, the form COPC uses.
LAYERED_CHUNKED: int = 3


@functools.cache
def lib() -> ModuleType:
    import lazrs

    return lazrs


def compressor_type(laszip_record_data: bytes) -> int:
    return struct.unpack_from("<H", laszip_record_data, 0)[0]


def raw_point_size(laszip_record_data: bytes) -> int:
    """Bytes of one uncompressed point as the LAZ items describe it."""
    return int(lib().LazVlr(laszip_record_data).item_size())


def decode_chunk(chunk: bytes, laszip_record_data: bytes, out: np.ndarray) -> None:
    """Decode one whole layered chunk of exactly len(out) points into out (uint8, C order)."""
    lib().decompress_points_with_chunk_table(
        chunk, laszip_record_data, out, [(len(out), len(chunk))]
    )


def compression_vlr(pdrf: int, extra_bytes: int):  # -> lazrs.LazVlr
    return lib().LazVlr.new_for_compression(pdrf, extra_bytes, True)


def compressor(f: BinaryIO, vlr):  # -> lazrs.LasZipCompressor
    return lib().LasZipCompressor(f, vlr)

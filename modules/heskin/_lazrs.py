"""The one door to lazrs: loaded at first use, so reading a layout needs numpy only."""
from __future__ import annotations

import functools
from types import ModuleType
from typing import BinaryIO

import numpy as np


@functools.cache
def lib() -> ModuleType:
    import lazrs

    return lazrs


def decode_chunk(chunk: bytes, laszip_record_data: bytes, out: np.ndarray) -> None:
    """Decode one whole chunk of exactly len(out) points into out (uint8, C order)."""
    lib().decompress_points_with_chunk_table(chunk, laszip_record_data, out, [(len(out), len(chunk))])


def compression_vlr(pdrf: int, extra_bytes: int):  # -> lazrs.LazVlr
    """Compression parameters for pdrf with extra bytes, variable-size chunks."""
    return lib().LazVlr.new_for_compression(pdrf, extra_bytes, True)


def compressor(f: BinaryIO, vlr):  # -> lazrs.LasZipCompressor
    return lib().LasZipCompressor(f, vlr)

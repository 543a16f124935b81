"""readers.las: a whole LAS or LAZ file (COPC included) into one view, via laspy and lazrs.

PDAL: https://pdal.io/en/stable/stages/readers.las.html. Differences: only `nosrs` beside the
common reader options; extra bytes of several values each, or named like a standard
dimension, are not offered; points are read whole, not streamed. Every count and length of
the file is checked against its size first (las/file.py): a damaged file is refused
naming what is wrong, never read short or allocated by a lying count.

laspy reads the header and VLRs; the points go straight from the file (or from lazrs, a group
of chunks at a time) into the PDAL array, so beside that array only a group is held.
"""
from __future__ import annotations

import os
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any, BinaryIO

import laspy
import lazrs
import numpy as np

from .._errors import StageError
from .._files import open_regular
from .._stage import Option, Reader
from .._view import View
from ..las.dims import file_to_pdal, pdal_dtype, records_to_pdal
from ..las.file import READ_FAULTS, LasLayout, fault_text, inspect
from ..las.header import file_srs, header_facts, header_metadata, header_quickinfo
from ..srs.describe import SrsDescription

# Points decompressed per call to lazrs (which spreads a call's chunks over its threads).
GROUP_POINTS: int = 1 << 22


class LasReader(Reader):
    NAME = "readers.las"
    OPTIONS = (Option("nosrs", "bool", False, "do not read the file's spatial reference"),)

    def _srs(self, header: laspy.LasHeader) -> SrsDescription:
        return SrsDescription() if self.options["nosrs"] else file_srs(header)

    def fault(self, what: object) -> StageError:
        """The stage's error for a fault of its file, naming the file."""
        return self.error(f"'{self.options['filename']}': {what}")

    @contextmanager
    def _open(self, points: bool = True) -> Iterator[tuple[laspy.LasReader, LasLayout, BinaryIO]]:
        """laspy's reader over the file once its layout is checked, the layout and the file;
        any fault of the file, while opening or while the caller reads (a bare StageError
        included), becomes the stage's error naming the file."""
        try:
            f = open_regular(self.options["filename"])
        except StageError as e:
            raise self.fault(e) from None
        with f:
            try:
                layout = inspect(f, points)
                f.seek(0)
                yield laspy.open(f, closefd=False), layout, f
            except StageError as e:
                raise self.fault(e) from None
            except READ_FAULTS as e:
                raise self.fault(fault_text(e)) from None

    def read(self) -> tuple[View, dict[str, Any]]:
        with self._open() as (reader, layout, f):
            header = reader.header
            srs = self._srs(header)
            fmt = header.point_format
            if fmt.size != layout.point_len:
                raise StageError(f"point format {fmt.id} records of {fmt.size} bytes, the header says {layout.point_len}")
            array = np.empty(layout.count, dtype=pdal_dtype(fmt))
            if layout.compressed:
                _decompress_into(f, layout, header, array)
            else:
                fault = file_to_pdal(f.fileno(), layout.offset_to_point, fmt, header.scales, header.offsets, array)
                if fault:
                    raise StageError(fault)
        return View(array, srs.wkt, header_facts(header)), header_metadata(header, srs, layout.compressed)

    def quickinfo(self) -> dict[str, Any]:
        with self._open(points=False) as (reader, _layout, _f):
            return header_quickinfo(reader.header, self._srs(reader.header))


def _groups(chunks: tuple[tuple[int, int], ...]) -> Iterator[tuple[int, int, list[tuple[int, int]]]]:
    """(first point, first byte past the chunk table offset, chunks) of each group of chunks."""
    point = byte = 0
    group: list[tuple[int, int]] = []
    start = (0, 0)
    for chunk in chunks:
        if not group:
            start = (point, byte)
        group.append(chunk)
        point, byte = point + chunk[0], byte + chunk[1]
        if point - start[0] >= GROUP_POINTS:
            yield *start, group
            group = []
    if group:
        yield *start, group


def _decompress_into(f: BinaryIO, layout: LasLayout, header: laspy.LasHeader, out: np.ndarray) -> None:
    """Decompress the LAZ points group by group into `out`; a group is converted on a helper
    thread while lazrs decompresses the next (two record buffers at most)."""
    fmt = header.point_format
    data_start = layout.offset_to_point + 8
    with ThreadPoolExecutor(max_workers=1) as convert:
        pending = None
        for first, at, group in _groups(layout.chunks):
            n = sum(c for c, _ in group)
            compressed = os.pread(f.fileno(), sum(b for _, b in group), data_start + at)
            records = np.empty(n * fmt.size, dtype=np.uint8)
            lazrs.decompress_points_with_chunk_table(compressed, layout.laszip, records, group)
            if pending is not None:
                pending.result()
            pending = convert.submit(records_to_pdal, records, fmt, header.scales, header.offsets,
                                     out[first: first + n])
        if pending is not None:
            pending.result()


STAGE = LasReader

"""readers.las: a whole LAS or LAZ file (COPC included) into one view, via laspy and lazrs.

PDAL: https://pdal.io/en/stable/stages/readers.las.html. Differences: only `nosrs` beside the
common reader options; extra bytes of several values each, or named like a standard
dimension, are not offered; points are read whole, not streamed. Every count and length of
the file is checked against its size first (private/las_file.py): a damaged file is refused
naming what is wrong, never read short or allocated by a lying count.
"""
from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import laspy

from .._errors import StageError
from .._stage import Option, Reader, View
from ..private.las_dims import to_pdal
from ..private.las_file import READ_FAULTS, LasLayout, fault_text, inspect
from ..private.regular import open_regular
from ..private.las_header import file_srs, header_facts, header_metadata, header_quickinfo
from ..private.srs import SrsDescription


class LasReader(Reader):
    NAME = "readers.las"
    OPTIONS = (Option("nosrs", "bool", False, "do not read the file's spatial reference"),)

    def _srs(self, header: laspy.LasHeader) -> SrsDescription:
        return SrsDescription() if self.options["nosrs"] else file_srs(header)

    def fault(self, what: object) -> StageError:
        """The stage's error for a fault of its file, naming the file."""
        return self.error(f"'{self.options['filename']}': {what}")

    @contextmanager
    def _open(self, points: bool = True) -> Iterator[tuple[laspy.LasReader, LasLayout]]:
        """laspy's reader over the file once its layout is checked; any fault of the file,
        while opening or while the caller reads (a bare StageError included), becomes the
        stage's error naming the file."""
        try:
            f = open_regular(self.options["filename"])
        except StageError as e:
            raise self.fault(e) from None
        with f:
            try:
                layout = inspect(f, points)
                f.seek(0)
                reader = laspy.open(f, closefd=False)
                yield reader, layout
            except StageError as e:
                raise self.fault(e) from None
            except READ_FAULTS as e:
                raise self.fault(fault_text(e)) from None

    def read(self) -> tuple[View, dict[str, Any]]:
        with self._open() as (f, _layout):
            las = f.read()
            header = las.header
            srs = self._srs(header)
            array = to_pdal(las.points, header.scales, header.offsets)
        return View(array, srs.wkt, header_facts(header)), header_metadata(header, srs, header.are_points_compressed)

    def quickinfo(self) -> dict[str, Any]:
        with self._open(points=False) as (f, _layout):
            return header_quickinfo(f.header, self._srs(f.header))


STAGE = LasReader

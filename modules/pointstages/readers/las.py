"""readers.las: a whole LAS or LAZ file (COPC included) into one view, via laspy and lazrs.

PDAL: https://pdal.io/en/stable/stages/readers.las.html. Differences: only `nosrs` beside the
common reader options; extra bytes of several values each, or named like a standard
dimension, are not offered; points are read whole, not streamed.
"""
from __future__ import annotations

from typing import Any

import laspy

from .._stage import Option, Reader, View
from ..private.las_dims import to_pdal
from ..private.las_header import file_srs, header_facts, header_metadata, header_quickinfo
from ..private.srs import SrsDescription


class LasReader(Reader):
    NAME = "readers.las"
    OPTIONS = (Option("nosrs", "bool", False, "do not read the file's spatial reference"),)

    def _srs(self, header: laspy.LasHeader) -> SrsDescription:
        return SrsDescription() if self.options["nosrs"] else file_srs(header)

    def _open(self) -> laspy.LasReader:
        try:
            return laspy.open(self.options["filename"])
        except (OSError, laspy.LaspyException) as e:
            raise self.error(f"Unable to open '{self.options['filename']}': {e}") from None

    def read(self) -> tuple[View, dict[str, Any]]:
        with self._open() as f:
            try:
                las = f.read()
            except (OSError, laspy.LaspyException, ValueError) as e:
                raise self.error(f"Unable to read points of '{self.options['filename']}': {e}") from None
        header = las.header
        srs = self._srs(header)
        array = to_pdal(las.points, header.scales, header.offsets)
        return View(array, srs.wkt, header_facts(header)), header_metadata(header, srs, header.are_points_compressed)

    def quickinfo(self) -> dict[str, Any]:
        with self._open() as f:
            return header_quickinfo(f.header, self._srs(f.header))


STAGE = LasReader

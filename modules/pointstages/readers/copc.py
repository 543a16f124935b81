"""readers.copc: every point of a COPC file, node by node in file order, through heskin.

PDAL: https://pdal.io/en/stable/stages/readers.copc.html. Differences: no spatial or resolution
queries (`bounds`, `resolution`, `polygon`): the whole file is read; the header and its
spatial reference come from laspy, the points from heskin's node reader.
"""
from __future__ import annotations

from typing import Any

import laspy
import numpy as np

from .._errors import StageError
from .._stage import View
from ..private.las_dims import to_pdal
from ..private.las_header import header_facts, header_metadata
from .las import LasReader


class CopcReader(LasReader):
    NAME = "readers.copc"

    def read(self) -> tuple[View, dict[str, Any]]:
        import heskin

        path = self.options["filename"]
        with self._open(points=False) as (f, _layout, _file):
            header = f.header
            srs = self._srs(header)
            try:
                layout = heskin.read_layout(path)
                chunks = [rec for _, rec in heskin.node_reader(path, layout)]
            except heskin.CopcError as e:
                raise StageError(str(e)) from None
            fmt = header.point_format
            held = sum(len(c) for c in chunks)
            if held != header.point_count:
                raise StageError(f"header states {header.point_count} points but the hierarchy holds {held}")
            raw = np.concatenate(chunks) if chunks else np.empty((0, fmt.size), dtype=np.uint8)
            records = laspy.PackedPointRecord(np.ascontiguousarray(raw).view(fmt.dtype()).reshape(-1), fmt)
            array = to_pdal(records, header.scales, header.offsets)
        return View(array, srs.wkt, header_facts(header)), header_metadata(header, srs, True)


STAGE = CopcReader

"""readers.copc: every point of a COPC file, node by node in file order, through heskin.

PDAL: https://pdal.io/en/stable/stages/readers.copc.html. Differences: no spatial or resolution
queries (`bounds`, `resolution`, `polygon`): the whole file is read; the header and its
spatial reference come from laspy, the points from heskin's node reader, each node converted
into its place in the PDAL array as it comes (one node's records held at a time).
"""
from __future__ import annotations

from typing import Any

import numpy as np

from .._errors import StageError
from .._view import View
from ..las.dims import pdal_dtype, records_to_pdal
from ..las.header import header_facts, header_metadata
from .las import LasReader


class CopcReader(LasReader):
    NAME = "readers.copc"

    def read(self) -> tuple[View, dict[str, Any]]:
        import heskin

        path = self.options["filename"]
        with self._open(points=False) as (f, _layout, _file):
            header = f.header
            srs = self._srs(header)
            fmt = header.point_format
            try:
                layout = heskin.read_layout(path)
                held = sum(node["count"] for node in layout["nodes"])
                if held != header.point_count:
                    raise StageError(f"header states {header.point_count} points but the hierarchy holds {held}")
                if layout["point_len"] != fmt.size:
                    raise StageError(f"records of {layout['point_len']} bytes, point format {fmt.id} has {fmt.size}")
                array = np.empty(held, dtype=pdal_dtype(fmt))
                at = 0
                for _, records in heskin.node_reader(path, layout):
                    records_to_pdal(records, fmt, header.scales, header.offsets, array[at: at + len(records)])
                    at += len(records)
            except heskin.CopcError as e:
                raise StageError(str(e)) from None
        return View(array, srs.wkt, header_facts(header)), header_metadata(header, srs, True)


STAGE = CopcReader

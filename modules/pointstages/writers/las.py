"""writers.las: the points of every view into one LAS or LAZ file, via laspy and lazrs.

PDAL: https://pdal.io/en/stable/stages/writers.las.html. X/Y/Z are stored as
round((v - offset) / scale) in int32; a value that does not fit is an error, never a wrap. An
offset given neither as an option nor by `forward` is PDAL's 0 while the data fit at that
offset, else the whole unit at or below the data's minimum. "auto" scale picks the finest power
of ten that fits, "auto" offset that minimum. ScanAngleRank (degrees) becomes the format's
rank or 0.006-degree angle, so formats 0-5 converted to 6-10 keep the angle.
Differences: the spatial reference is written as a WKT record for every version (PDAL writes
GeoTIFF keys below 1.4); no `vlrs`, `pdal_metadata` or file-name placeholders; a name ending in
".laz" with no `compression` given compresses. The file is written beside the target and
renamed over it when complete, so a failed write leaves the old file as it was. Standard dimensions holding values the chosen
point format has no field for (colours in format 1, wave packet fields outside formats 4, 5, 9
and 10) are listed in the metadata as `dropped_dimensions`.
"""
from __future__ import annotations

from typing import Any

import laspy
import lazrs
import numpy as np
from laspy.vlrs.known import WktCoordinateSystemVlr
from safe_files import replacing

from .._stage import Option, Writer
from .._view import View
from ..arrays.views import join
from ..las import quantize
from ..las.dims import extra_dim_params, to_records, unstored_dims
from ..las.write import write_las
from ..srs.describe import to_wkt

COMPRESSIONS: dict[str, bool] = {"none": False, "false": False, "laszip": True, "lazperf": True, "true": True}
# `forward` names -> the header facts a LAS reader hands on (View.las).
FORWARDABLE: tuple[str, ...] = ("minor_version", "dataformat_id", "scale_x", "scale_y", "scale_z",
                                "offset_x", "offset_y", "offset_z")


class LasWriter(Writer):
    NAME = "writers.las"
    OPTIONS = (
        Option("minor_version", "int", 4, "LAS minor version (0-4)"),
        Option("dataformat_id", "int", 3, "point data record format (0-10)"),
        Option("compression", "str", "none", "'laszip' (or 'lazperf') for LAZ, 'none' for LAS"),
        *quantize.SCALE_OFFSET_OPTIONS,
        Option("a_srs", "str", "", "spatial reference to write instead of the points' own"),
        Option("forward", "list", [], "header facts taken from the LAS input: names, 'header', 'scale', 'offset' or 'all'"),
        Option("extra_dims", "list", [], "dimensions written as extra bytes: 'all' or 'Name=type'"),
        Option("software_id", "str", "PDAL", "generating software in the header"),
        Option("system_id", "str", "PDAL", "system identifier in the header"),
    )

    def prepare(self) -> None:
        super().prepare()
        o = self.options
        if not 0 <= o["minor_version"] <= 4:
            raise self.error(f"minor_version must be 0-4, not {o['minor_version']}")
        if not 0 <= o["dataformat_id"] <= 10:
            raise self.error(f"dataformat_id must be 0-10, not {o['dataformat_id']}")
        if o["compression"].lower() not in COMPRESSIONS:
            raise self.error(f"Invalid value for option 'compression': '{o['compression']}'")
        self._forward = self._forward_names()
        if o["a_srs"]:
            self._srs = to_wkt(o["a_srs"], self.NAME)

    def _forward_names(self) -> set[str]:
        names: set[str] = set()
        for item in self.options["forward"]:
            for word in (w.strip() for w in item.split(",")):
                if word == "all":
                    names.update(FORWARDABLE)
                elif word == "header":
                    names.update(("minor_version", "dataformat_id"))
                elif word in ("scale", "offset"):
                    names.update(f"{word}_{a}" for a in "xyz")
                elif word in FORWARDABLE or word in ("major_version", "filesource_id", "global_encoding", "project_id",
                                                     "system_id", "software_id", "creation_doy", "creation_year", "vlr"):
                    names.add(word)
                elif word:
                    raise self.error(f"Invalid value for option 'forward': '{word}'")
        return names

    def _setting(self, name: str, views: list[View]) -> Any:
        """An option given explicitly wins; else the forwarded fact; else the default."""
        if name in self.given or name not in self._forward or not views or not views[0].las:
            return self.options[name]
        las = views[0].las
        if name.startswith(("scale_", "offset_")):
            kind, axis = name.split("_")
            return las[kind]["xyz".index(axis)]
        return las.get(name, self.options[name])

    def write(self, views: list[View]) -> dict[str, Any]:
        arr = join([v.array for v in views])
        fmt_id = int(self._setting("dataformat_id", views))
        minor = int(self._setting("minor_version", views))
        if fmt_id >= 6 and minor < 4 and "minor_version" not in self.given:
            minor = 4  # a forwarded older version gives way to a format that needs 1.4
        if fmt_id >= 6 and minor < 4:
            raise self.error(f"point format {fmt_id} needs LAS 1.4 (minor_version 4), not 1.{minor}")
        header = laspy.LasHeader(version=f"1.{minor}", point_format=fmt_id)
        extras = extra_dim_params(arr, self.options["extra_dims"], self.NAME)
        if extras:
            header.add_extra_dims(extras)
        header.system_identifier = self.options["system_id"][:32]
        header.generating_software = self.options["software_id"][:32]
        scales, offsets = quantize.choose_xyz(arr, lambda name: self._setting(name, views), self.NAME)
        header.scales = np.array(scales)
        header.offsets = np.array(offsets)
        srs = getattr(self, "_srs", "") or next((v.srs for v in views if v.srs), "")
        if srs:
            header.vlrs.append(WktCoordinateSystemVlr(srs))
            if minor >= 4:
                header.global_encoding.wkt = True
        compression = self.options["compression"].lower()
        if "compression" not in self.given and self.options["filename"].lower().endswith(".laz"):
            compression = "laszip"
        try:
            with replacing(self.options["filename"]) as f:
                write_las(f, header, len(arr),
                          lambda out: to_records(header.point_format, arr, scales, offsets, self.NAME, out=out),
                          COMPRESSIONS[compression])
        except (OSError, laspy.LaspyException, lazrs.LazrsError) as e:
            raise self.error(f"Unable to write '{self.options['filename']}': {e}") from None
        meta: dict[str, Any] = {"filename": [self.options["filename"]]}
        dropped = unstored_dims(header.point_format, arr)
        if dropped:
            meta["dropped_dimensions"] = dropped
        return meta


STAGE = LasWriter

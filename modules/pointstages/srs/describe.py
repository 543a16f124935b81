"""Spatial references the way PDAL reports them: WKT1 texts, proj4, units, via pyproj (PROJ)."""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .._errors import StageError

if TYPE_CHECKING:
    from pyproj import CRS

# pyproj is loaded when a spatial reference is first read: it is a third of a tool's start-up,
# and most processing runs never read one.


def _wkt1(crs: CRS | None) -> str:
    if crs is None:
        return ""
    from pyproj.enums import WktVersion

    return crs.to_wkt(WktVersion.WKT1_GDAL) or crs.to_wkt() or ""


def proj4_of(crs: CRS) -> str:
    """The proj4 text of `crs` (empty when PROJ cannot write one), without PROJ's lossiness warning."""
    from pyproj.exceptions import CRSError

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return crs.to_proj4() or ""
        except CRSError:
            return ""


def _unit(crs: CRS | None) -> str:
    if crs is None or not crs.axis_info:
        return ""
    return crs.axis_info[0].unit_name or ""


def parse_crs(text: str, stage: str) -> CRS:
    """The CRS of a WKT, "EPSG:p", "EPSG:p+v" or proj4 text; unreadable text names the stage."""
    from pyproj import CRS
    from pyproj.exceptions import CRSError

    try:
        return CRS.from_user_input(text)
    except CRSError as e:
        raise StageError(f"{stage}: Could not import coordinate system '{text}': {e}") from None


def to_wkt(text: str, stage: str) -> str:
    """`text` (any form pyproj reads) as WKT1; the empty text stays empty."""
    return _wkt1(parse_crs(text, stage)) if text else ""


@dataclass(frozen=True)
class SrsDescription:
    """One spatial reference as PDAL describes it; all texts empty for none."""

    wkt: str = ""
    compoundwkt: str = ""
    horizontal: str = ""
    vertical: str = ""
    proj4: str = ""
    isgeographic: bool = False
    units_horizontal: str = ""
    units_vertical: str = ""

    def srs(self) -> dict[str, Any]:
        """The "srs" object of quickinfo and metadata; {} when there is no spatial reference."""
        if not self.wkt:
            return {}
        return {
            "compoundwkt": self.compoundwkt,
            "horizontal": self.horizontal,
            "isgeographic": self.isgeographic,
            "proj4": self.proj4,
            "units": {"horizontal": self.units_horizontal, "vertical": self.units_vertical},
            "vertical": self.vertical,
            "wkt": self.wkt,
        }

    def metadata(self) -> dict[str, Any]:
        """The spatial-reference keys every reader puts in its metadata."""
        return {"comp_spatialreference": self.wkt, "spatialreference": self.wkt, "srs": self.srs()}


def describe_crs(crs: CRS | None) -> SrsDescription:
    if crs is None:
        return SrsDescription()
    horiz: CRS | None = crs
    vert: CRS | None = None
    if crs.is_compound:
        subs = crs.sub_crs_list
        horiz = next((s for s in subs if not s.is_vertical), None)
        vert = next((s for s in subs if s.is_vertical), None)
    elif crs.is_vertical:
        horiz, vert = None, crs
    whole = _wkt1(crs)
    return SrsDescription(
        wkt=whole,
        compoundwkt=whole,
        horizontal=_wkt1(horiz),
        vertical=_wkt1(vert),
        proj4=proj4_of(crs),
        isgeographic=bool(horiz is not None and horiz.is_geographic),
        units_horizontal=_unit(horiz),
        units_vertical=_unit(vert),
    )


def describe(wkt: str) -> SrsDescription:
    """The description of a WKT (or any text pyproj reads); the empty text gives an empty one."""
    if not wkt:
        return SrsDescription()
    from pyproj import CRS
    from pyproj.exceptions import CRSError

    try:
        return describe_crs(CRS.from_user_input(wkt))
    except CRSError:
        # A WKT PROJ cannot read is still the file's text: report it as stored.
        return SrsDescription(wkt=wkt, compoundwkt=wkt, horizontal=wkt)

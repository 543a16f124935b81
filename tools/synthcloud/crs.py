"""The spatial reference of the written file: an OGC WKT record or GeoTIFF keys.

Japan Plane Rectangular CS IX on JGD2011 (EPSG:6677), optionally with JGD2011 heights
(EPSG:6695) as a compound CRS. Points in formats 6-8 must carry WKT; formats 0-5 carry
GeoTIFF keys in LAS 1.2/1.3, or WKT when asked, which needs LAS 1.4.
"""

from typing import Any

import laspy
import pyproj
from laspy.vlrs.known import GeoKeyDirectoryVlr, GeoKeyEntryStruct, WktCoordinateSystemVlr

from .errors import SynthCloudError

HORIZONTAL_EPSG = 6677
VERTICAL_EPSG = 6695
ORIGIN = (-10000.0, -30000.0)      # scene's south-west corner, easting/northing metres in plane IX
CRS_CHOICES = ("wkt", "geotiff", "none")

# GeoTIFF keys and codes
GT_MODEL_TYPE, GT_RASTER_TYPE, PROJECTED_CS_TYPE, PROJ_LINEAR_UNITS = 1024, 1025, 3072, 3076
VERTICAL_CS_TYPE, VERTICAL_UNITS = 4096, 4099
MODEL_PROJECTED, RASTER_PIXEL_IS_AREA, LINEAR_METRE = 1, 1, 9001


def default_crs(point_format: int) -> str:
    return "wkt" if point_format >= 6 else "geotiff"


def file_version(point_format: int, crs: str) -> str:
    if point_format >= 6 or crs == "wkt":
        return "1.4"
    return "1.3" if point_format in (4, 5) else "1.2"


def check_crs(point_format: int, crs: str) -> None:
    if crs not in CRS_CHOICES:
        raise SynthCloudError(f"crs must be one of {', '.join(CRS_CHOICES)}, not {crs!r}")
    if crs == "geotiff" and point_format >= 6:
        raise SynthCloudError(f"point format {point_format} needs a WKT spatial reference, not GeoTIFF keys")


def spatial_reference(vertical: bool) -> pyproj.CRS:
    code = f"EPSG:{HORIZONTAL_EPSG}+{VERTICAL_EPSG}" if vertical else f"EPSG:{HORIZONTAL_EPSG}"
    return pyproj.CRS.from_user_input(code)


def crs_summary(crs: str, vertical: bool) -> dict[str, Any]:
    if crs == "none":
        return {"kind": crs}
    return {"kind": crs, "horizontal_epsg": HORIZONTAL_EPSG, "vertical_epsg": VERTICAL_EPSG if vertical else None,
            "name": spatial_reference(vertical).name}


def add_crs(header: laspy.LasHeader, crs: str, vertical: bool) -> None:
    """Attach the chosen spatial reference record(s) to `header`."""
    if crs == "wkt":
        # WKT1 as GDAL writes it: what most LAS readers understand (it leaves the axis order implicit)
        header.vlrs.append(WktCoordinateSystemVlr(spatial_reference(vertical).to_wkt("WKT1_GDAL")))
        header.global_encoding.wkt = True
    elif crs == "geotiff":
        header.vlrs.append(_geokeys(vertical))


def _geokeys(vertical: bool) -> GeoKeyDirectoryVlr:
    pairs = [(GT_MODEL_TYPE, MODEL_PROJECTED), (GT_RASTER_TYPE, RASTER_PIXEL_IS_AREA),
             (PROJECTED_CS_TYPE, HORIZONTAL_EPSG), (PROJ_LINEAR_UNITS, LINEAR_METRE)]
    if vertical:
        pairs += [(VERTICAL_CS_TYPE, VERTICAL_EPSG), (VERTICAL_UNITS, LINEAR_METRE)]
    vlr = GeoKeyDirectoryVlr()
    vlr.geo_keys = [GeoKeyEntryStruct(id=key, tiff_tag_location=0, count=1, value_offset=value)
                    for key, value in pairs]
    vlr.geo_keys_header.number_of_keys = len(pairs)
    return vlr

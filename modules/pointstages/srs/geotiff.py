"""A raster of a filter written as a GeoTIFF: north up, cells as areas, the points' spatial
reference as EPSG GeoKeys when it has codes; the file appears whole or not at all."""
from __future__ import annotations

import numpy as np
import tifffile
from pyproj import CRS
from pyproj.exceptions import CRSError
from safe_files import replacing

from .geokeys import GEOKEY_DIRECTORY, directory_of

MODEL_PIXEL_SCALE: int = 33550
MODEL_TIEPOINT: int = 33922


def crs_of(wkt: str) -> CRS | None:
    """The CRS of a WKT, None for none or one PROJ cannot read (the raster is then written without it)."""
    if not wkt:
        return None
    try:
        return CRS.from_wkt(wkt)
    except CRSError:
        return None


def write_geotiff(path: str, cells: np.ndarray, min_x: float, min_y: float, cell: float,
                  crs: CRS | None = None) -> None:
    """`cells` (rows × cols, row 0 along min_y) at `path`, replacing any file there."""
    rows = cells.shape[0]
    tags = [(MODEL_PIXEL_SCALE, "d", 3, (cell, cell, 0.0), False),
            (MODEL_TIEPOINT, "d", 6, (0.0, 0.0, 0.0, min_x, min_y + rows * cell, 0.0), False)]
    directory = directory_of(crs)
    tags.append((GEOKEY_DIRECTORY, "H", len(directory), directory, False))
    with replacing(path) as f:
        tifffile.imwrite(f, np.ascontiguousarray(cells[::-1]), photometric="minisblack", extratags=tags)

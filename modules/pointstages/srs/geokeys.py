"""GeoTIFF keys of a LAS file (GeoKeyDirectory 34735, doubles 34736; ASCII keys are not read) to a CRS, and
the key directory of a CRS with EPSG codes (for the rasters the filters write).

EPSG projected or geographic codes, an optional vertical code, and user-defined transverse
Mercator and Lambert conformal conic systems with metre, foot and US survey foot units, on the
ellipsoid the keys give: an EPSG geographic system or datum, an EPSG ellipsoid code, or the
ellipsoid's own axes and flattening (keys 2057-2059).
"""
from __future__ import annotations

import struct

import numpy as np
from pyproj import CRS
from pyproj.crs import Ellipsoid
from pyproj.exceptions import CRSError

from .describe import proj4_of

GEOKEY_DIRECTORY: int = 34735
GEO_DOUBLE_PARAMS: int = 34736

USER_DEFINED: int = 32767
GT_MODEL_TYPE: int = 1024
GT_RASTER_TYPE: int = 1025
GEOGRAPHIC_TYPE: int = 2048
GEOG_DATUM: int = 2050
GEOG_LINEAR_UNITS: int = 2052
GEOG_ELLIPSOID: int = 2056
GEOG_SEMI_MAJOR: int = 2057
GEOG_SEMI_MINOR: int = 2058
GEOG_INV_FLATTENING: int = 2059
PROJECTED_CS_TYPE: int = 3072
PROJ_COORD_TRANS: int = 3075
PROJ_LINEAR_UNITS: int = 3076
VERTICAL_CS_TYPE: int = 4096

# ProjLinearUnitsGeoKey -> (proj units, metres per unit).
LINEAR_UNITS: dict[int, tuple[str, float]] = {9001: ("m", 1.0), 9002: ("ft", 0.3048), 9003: ("us-ft", 1200.0 / 3937.0)}
# EPSG ellipsoid codes seen in user-defined GeoTIFF keys -> proj ellipsoid.
ELLIPSOIDS: dict[int, str] = {7019: "GRS80", 7030: "WGS84", 7008: "clrk66", 7004: "bessel"}

# ProjCoordTransGeoKey -> proj name and (proj parameter, GeoKey ids tried in order, is a length).
TRANSFORMS: dict[int, tuple[str, tuple[tuple[str, tuple[int, ...], bool], ...]]] = {
    1: ("tmerc", (("lat_0", (3081, 3089), False), ("lon_0", (3080, 3088), False),
                  ("k", (3092, 3093), False), ("x_0", (3082, 3086), True), ("y_0", (3083, 3087), True))),
    8: ("lcc", (("lat_1", (3078,), False), ("lat_2", (3079,), False), ("lat_0", (3085, 3081), False),
                ("lon_0", (3084, 3080), False), ("x_0", (3086, 3082), True), ("y_0", (3087, 3083), True))),
}


def key_entries(directory: bytes) -> np.ndarray:
    """The directory's (key id, location, count, value) entries, as many as it announces and
    holds whole; none for a directory shorter than its 8-byte header."""
    if len(directory) < 8:
        return np.empty((0, 4), dtype="<u2")
    n_keys = struct.unpack_from("<H", directory, 6)[0]
    n_keys = min(n_keys, (len(directory) - 8) // 8)
    return np.frombuffer(directory, dtype="<u2", count=4 * n_keys, offset=8).reshape(n_keys, 4)


def parse_keys(directory: bytes, doubles: bytes = b"") -> dict[int, float | int]:
    """GeoKey id -> value (inline shorts and doubles; ASCII keys are left out)."""
    entries = key_entries(directory)
    dbl = np.frombuffer(doubles[: len(doubles) // 8 * 8], dtype="<f8")
    keys: dict[int, float | int] = {}
    for key_id, location, count, value in entries.tolist():
        if location == 0:
            keys[key_id] = value
        elif location == GEO_DOUBLE_PARAMS and count >= 1 and value < len(dbl):
            keys[key_id] = float(dbl[value])
    return keys


def _in_range(code: object) -> bool:
    return isinstance(code, int) and 1024 <= code < USER_DEFINED


def _geodetic_proj4(keys: dict[int, float | int]) -> str:
    code = keys.get(GEOGRAPHIC_TYPE)
    if not _in_range(code):
        datum = keys.get(GEOG_DATUM)
        # EPSG's geodetic datums 6xxx have their geographic systems at 4xxx.
        code = datum - 2000 if _in_range(datum) and 6000 <= datum < 7000 else None
    if code is not None:
        try:
            tokens = proj4_of(CRS.from_epsg(int(code))).split()
            return " ".join(t for t in tokens if not t.startswith(("+proj=", "+no_defs", "+type=")))
        except CRSError:
            pass
    return _ellipsoid_proj4(keys)


def _ellipsoid_proj4(keys: dict[int, float | int]) -> str:
    """The ellipsoid of user-defined keys: its own axes first, else its EPSG code, else WGS84's."""
    a = keys.get(GEOG_SEMI_MAJOR)
    if isinstance(a, float) and a > 0:
        to_metre = LINEAR_UNITS.get(int(keys.get(GEOG_LINEAR_UNITS, 9001)), ("m", 1.0))[1]
        rf, b = keys.get(GEOG_INV_FLATTENING), keys.get(GEOG_SEMI_MINOR)
        if isinstance(rf, float) and rf > 0:
            return f"+a={a * to_metre!r} +rf={rf!r}"
        if isinstance(b, float) and 0 < b <= a:
            return f"+a={a * to_metre!r} +b={b * to_metre!r}"
        return f"+a={a * to_metre!r} +b={a * to_metre!r}"  # no flattening given: a sphere
    code = int(keys.get(GEOG_ELLIPSOID, 7030))
    if code in ELLIPSOIDS:
        return f"+ellps={ELLIPSOIDS[code]}"
    try:
        found = Ellipsoid.from_epsg(code)
        return f"+a={found.semi_major_metre!r} +b={found.semi_minor_metre!r}"
    except CRSError:
        return "+ellps=WGS84"


def _user_projected(keys: dict[int, float | int]) -> CRS | None:
    transform = TRANSFORMS.get(int(keys.get(PROJ_COORD_TRANS, 0)))
    if transform is None:
        return None
    name, params = transform
    units, to_metre = LINEAR_UNITS.get(int(keys.get(PROJ_LINEAR_UNITS, 9001)), ("m", 1.0))
    parts = [f"+proj={name}"]
    for proj_name, ids, is_length in params:
        value = next((keys[i] for i in ids if i in keys), None)
        if value is None:
            continue
        parts.append(f"+{proj_name}={float(value) * to_metre if is_length else float(value)!r}")
    parts += [_geodetic_proj4(keys), f"+units={units}", "+no_defs", "+type=crs"]
    return CRS.from_proj4(" ".join(parts))


def crs_from_keys(keys: dict[int, float | int]) -> CRS | None:
    """The CRS the keys state, compound when a vertical code is present; None when they state none."""
    try:
        horiz: CRS | None = None
        if _in_range(keys.get(PROJECTED_CS_TYPE)):
            horiz = CRS.from_epsg(int(keys[PROJECTED_CS_TYPE]))
        elif keys.get(GT_MODEL_TYPE) == 1:
            horiz = _user_projected(keys)
        elif _in_range(keys.get(GEOGRAPHIC_TYPE)):
            horiz = CRS.from_epsg(int(keys[GEOGRAPHIC_TYPE]))
        elif keys.get(GT_MODEL_TYPE) == 2 and GEOG_SEMI_MAJOR in keys:
            horiz = CRS.from_proj4(f"+proj=longlat {_ellipsoid_proj4(keys)} +no_defs +type=crs")
        if horiz is None:
            return None
        vert_code = keys.get(VERTICAL_CS_TYPE)
        if _in_range(vert_code):
            vert = CRS.from_epsg(int(vert_code))
            return CRS.from_json_dict(
                {"type": "CompoundCRS", "name": f"{horiz.name} + {vert.name}",
                 "components": [horiz.to_json_dict(), vert.to_json_dict()]}
            )
        return horiz
    except CRSError:
        return None


def directory_of(crs: CRS | None) -> list[int]:
    """The GeoKeyDirectory (shorts) of a raster whose cells are areas, in `crs` when its horizontal
    part has an EPSG code (with its vertical code when it has one); in none otherwise."""
    keys = [(GT_RASTER_TYPE, 1)]
    parts = (crs.sub_crs_list if crs.is_compound else [crs]) if crs is not None else []
    # A datum shift (TOWGS84) binds a system to WGS 84: its code is that of the system bound.
    parts = [p.source_crs if p.is_bound and p.source_crs is not None else p for p in parts]
    horiz = next((p for p in parts if not p.is_vertical), None)
    vert = next((p for p in parts if p.is_vertical), None)
    code = horiz.to_epsg() if horiz is not None else None
    if code is not None and _in_range(code):
        keys += [(GT_MODEL_TYPE, 1 if horiz.is_projected else 2),
                 (PROJECTED_CS_TYPE if horiz.is_projected else GEOGRAPHIC_TYPE, code)]
        vert_code = vert.to_epsg() if vert is not None else None
        if vert_code is not None and _in_range(vert_code):
            keys.append((VERTICAL_CS_TYPE, vert_code))
    directory = [1, 1, 0, len(keys)]
    for key_id, value in sorted(keys):
        directory += [key_id, 0, 1, value]
    return directory

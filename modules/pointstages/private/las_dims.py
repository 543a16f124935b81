"""LAS point records <-> PDAL's structured arrays: dimension names, types and conversions.

PDAL reports ScanAngleRank in degrees for every format (the int8 rank of formats 0-5, the
int16 scan angle of 6-10 times 0.006), so converting between format families keeps the angle.
"""
from __future__ import annotations

from typing import Any

import laspy
import numpy as np

from .._errors import StageError

SCAN_ANGLE_STEP: float = 0.006  # degrees per unit of the formats 6-10 scan angle

# PDAL name, dtype, laspy field: the dimensions copied as they are, in PDAL's order after X, Y, Z.
DIRECT_DIMS: tuple[tuple[str, str, str], ...] = (
    ("Intensity", "u2", "intensity"),
    ("ReturnNumber", "u1", "return_number"),
    ("NumberOfReturns", "u1", "number_of_returns"),
    ("ScanDirectionFlag", "u1", "scan_direction_flag"),
    ("EdgeOfFlightLine", "u1", "edge_of_flight_line"),
    ("Classification", "u1", "classification"),
    ("UserData", "u1", "user_data"),
    ("PointSourceId", "u2", "point_source_id"),
    ("GpsTime", "f8", "gps_time"),
    ("ScanChannel", "u1", "scanner_channel"),
    ("Red", "u2", "red"),
    ("Green", "u2", "green"),
    ("Blue", "u2", "blue"),
    ("Infrared", "u2", "nir"),
)
# ClassFlags bits, lowest first; overlap exists in formats 6-10 only.
CLASS_FLAG_BITS: tuple[str, ...] = ("synthetic", "key_point", "withheld", "overlap")
STANDARD_NAMES: frozenset[str] = frozenset(
    ["X", "Y", "Z", "ScanAngleRank", "ClassFlags"] + [d[0] for d in DIRECT_DIMS]
)
# Dimension order of PDAL's arrays: X Y Z, the direct ones with ScanAngleRank after
# Classification and ClassFlags after ScanChannel.
ORDER: tuple[str, ...] = (
    "X", "Y", "Z", "Intensity", "ReturnNumber", "NumberOfReturns", "ScanDirectionFlag",
    "EdgeOfFlightLine", "Classification", "ScanAngleRank", "UserData", "PointSourceId", "GpsTime",
    "ScanChannel", "ClassFlags", "Red", "Green", "Blue", "Infrared",
)
_DTYPES: dict[str, str] = {**{d[0]: d[1] for d in DIRECT_DIMS}, "X": "f8", "Y": "f8", "Z": "f8",
                           "ScanAngleRank": "f4", "ClassFlags": "u1"}
_FIELDS: dict[str, str] = {d[0]: d[2] for d in DIRECT_DIMS}


def _extra_dims(fmt: laspy.PointFormat) -> list[tuple[str, laspy.point.dims.DimensionInfo, int | None]]:
    """(PDAL name, extra bytes, element or None) for each extra value PDAL offers: an array of
    k values becomes Name0 .. Name{k-1}; a name clashing with a standard dimension is left out."""
    out = []
    for d in fmt.extra_dimensions:
        if d.num_elements == 1:
            out.append((d.name, d, None))
        else:
            out += [(f"{d.name}{i}", d, i) for i in range(d.num_elements)]
    return [e for e in out if e[0] not in STANDARD_NAMES]


def dimension_names(fmt: laspy.PointFormat) -> list[str]:
    """PDAL's dimension names for points of this format, in array order."""
    present = set(fmt.dimension_names)
    names = [n for n in ORDER if n in ("X", "Y", "Z", "ScanAngleRank", "ClassFlags") or _FIELDS[n] in present]
    return names + [e[0] for e in _extra_dims(fmt)]


def to_pdal(points: laspy.PackedPointRecord, scales: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    """One structured array with PDAL's names and types for the records of `points`."""
    fmt = points.point_format
    extras = _extra_dims(fmt)
    dtype = [(n, _DTYPES[n]) for n in dimension_names(fmt) if n in _DTYPES]
    dtype += [(name, "f8" if d.is_scaled else d.dtype.base) for name, d, _ in extras]
    out = np.empty(len(points), dtype=dtype)
    raw = points.array
    for i, axis in enumerate("XYZ"):
        np.multiply(raw[axis], scales[i], out=out[axis])
        out[axis] += offsets[i]
    present = set(fmt.dimension_names)
    for name, _, field in DIRECT_DIMS:
        if field in present:
            out[name] = points[field]
    if fmt.id >= 6:
        out["ScanAngleRank"] = raw["scan_angle"].astype(np.float32) * np.float32(SCAN_ANGLE_STEP)
    else:
        out["ScanAngleRank"] = raw["scan_angle_rank"]
    flags = np.zeros(len(points), dtype=np.uint8)
    for bit, field in enumerate(CLASS_FLAG_BITS):
        if field in present:
            flags |= np.asarray(points[field], dtype=np.uint8) << bit
    out["ClassFlags"] = flags
    for name, d, element in extras:
        values = raw[d.name] if element is None else raw[d.name][:, element]
        k = 0 if element is None else element
        if d.is_scaled:
            out[name] = values * d.scales[k] + d.offsets[k]
        else:
            out[name] = values
    return out


def fill_record(points: laspy.ScaleAwarePointRecord, arr: np.ndarray, stage: str) -> None:
    """Copy the dimensions of `arr` that the record's format has into `points` (X/Y/Z excluded)."""
    fmt = points.point_format
    names = set(arr.dtype.names or ())
    present = set(fmt.dimension_names)
    for name, _, field in DIRECT_DIMS:
        if name in names and field in present:
            values = arr[name]
            if field == "classification" and fmt.id < 6 and values.size and int(values.max()) > 31:
                raise StageError(f"{stage}: Classification above 31 needs point format 6 or above")
            try:
                points[field] = values
            except (OverflowError, ValueError) as e:
                raise StageError(f"{stage}: {name} does not fit point format {fmt.id}: {e}") from None
    if "ScanAngleRank" in names:
        deg = np.asarray(arr["ScanAngleRank"], dtype=np.float64)
        if fmt.id >= 6:
            points.array["scan_angle"] = np.clip(np.rint(deg / SCAN_ANGLE_STEP), -30000, 30000).astype(np.int16)
        else:
            points.array["scan_angle_rank"] = np.clip(np.rint(deg), -90, 90).astype(np.int8)
    if "ClassFlags" in names:
        flags = np.asarray(arr["ClassFlags"], dtype=np.uint8)
        for bit, field in enumerate(CLASS_FLAG_BITS):
            if field in present:
                points[field] = (flags >> bit) & 1


def extra_dim_params(arr: np.ndarray, spec: list[str], stage: str) -> list[laspy.ExtraBytesParams]:
    """The extra bytes a writer's `extra_dims` option asks for: "all" or "Name=type" entries."""
    names = [n for n in arr.dtype.names or () if n not in STANDARD_NAMES]
    wanted: list[tuple[str, Any]] = []
    for item in spec:
        for part in (p.strip() for p in item.split(",")):
            if not part:
                continue
            if part.lower() == "all":
                wanted += [(n, arr.dtype[n]) for n in names]
                continue
            name, _, kind = part.partition("=")
            name = name.strip()
            if name not in (arr.dtype.names or ()):
                raise StageError(f"{stage}: extra dimension '{name}' is not among the points' dimensions")
            try:
                wanted.append((name, np.dtype(_PDAL_TYPES.get(kind.strip(), kind.strip() or arr.dtype[name]))))
            except TypeError:
                raise StageError(f"{stage}: extra dimension '{name}' has an unknown type '{kind}'") from None
    seen: set[str] = set()
    params = []
    for name, dt in wanted:
        if name not in seen:
            seen.add(name)
            params.append(laspy.ExtraBytesParams(name=name, type=np.dtype(dt)))
    return params


_PDAL_TYPES: dict[str, str] = {
    "int8": "i1", "uint8": "u1", "int16": "i2", "uint16": "u2", "int32": "i4", "uint32": "u4",
    "int64": "i8", "uint64": "u8", "float": "f4", "double": "f8",
}

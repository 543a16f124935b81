"""LAS point records <-> PDAL's structured arrays: dimension names, types and conversions.

PDAL reports ScanAngleRank in degrees for every format (the int8 rank of formats 0-5, the
int16 scan angle of 6-10 times 0.006), so converting between format families keeps the angle.
The wave packet fields of formats 4, 5, 9 and 10 travel as dimensions of their own (PDAL has
none for them), so a LAS-to-LAS copy keeps them; the waveform data they point at is not copied.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import laspy
import numpy as np
from laspy.point.dims import COMPOSED_FIELDS

from .._errors import StageError
from .blocks import by_blocks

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
    ("WavePacketIndex", "u1", "wavepacket_index"),
    ("WavePacketOffset", "u8", "wavepacket_offset"),
    ("WavePacketSize", "u4", "wavepacket_size"),
    ("ReturnPointWaveLocation", "f4", "return_point_wave_location"),
    ("WaveXt", "f4", "x_t"),
    ("WaveYt", "f4", "y_t"),
    ("WaveZt", "f4", "z_t"),
)
WAVE_DIMS: tuple[str, ...] = tuple(d[0] for d in DIRECT_DIMS[-7:])
# ClassFlags bits, lowest first; overlap exists in formats 6-10 only.
CLASS_FLAG_BITS: tuple[str, ...] = ("synthetic", "key_point", "withheld", "overlap")
STANDARD_NAMES: frozenset[str] = frozenset(
    ["X", "Y", "Z", "ScanAngleRank", "ClassFlags"] + [d[0] for d in DIRECT_DIMS]
)
# Dimension order of PDAL's arrays: X Y Z, the direct ones with ScanAngleRank after
# Classification and ClassFlags after ScanChannel, the wave packet fields last.
ORDER: tuple[str, ...] = (
    "X", "Y", "Z", "Intensity", "ReturnNumber", "NumberOfReturns", "ScanDirectionFlag",
    "EdgeOfFlightLine", "Classification", "ScanAngleRank", "UserData", "PointSourceId", "GpsTime",
    "ScanChannel", "ClassFlags", "Red", "Green", "Blue", "Infrared", *WAVE_DIMS,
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


def _subfields(fmt_id: int) -> dict[str, tuple[str, int, int]]:
    """laspy's table of the bit fields of a format: name -> (byte field, mask, lowest bit)."""
    return {sub.name: (byte, sub.mask, (sub.mask & -sub.mask).bit_length() - 1)
            for byte, subs in COMPOSED_FIELDS[fmt_id].items() for sub in subs}


def to_pdal(points: laspy.PackedPointRecord, scales: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    """One structured array with PDAL's names and types for the records of `points`."""
    fmt = points.point_format
    raw = points.array
    extras = _extra_dims(fmt)
    dtype = [(n, _DTYPES[n]) for n in dimension_names(fmt) if n in _DTYPES]
    dtype += [(name, "f8" if d.is_scaled else d.dtype.base) for name, d, _ in extras]
    out = np.empty(len(raw), dtype=dtype)
    plain, bits = set(raw.dtype.names), _subfields(fmt.id)
    direct = [(name, field) for name, _, field in DIRECT_DIMS if field in plain]
    packed = [(name, *bits[field]) for name, _, field in DIRECT_DIMS if field in bits]
    flags = [(bit, *bits[field]) for bit, field in enumerate(CLASS_FLAG_BITS) if field in bits]

    def block(start: int, stop: int) -> None:
        r, o = raw[start:stop], out[start:stop]
        for i, axis in enumerate("XYZ"):
            np.multiply(r[axis], scales[i], out=o[axis])
            o[axis] += offsets[i]
        for name, field in direct:
            o[name] = r[field]
        for name, byte, mask, low in packed:
            o[name] = (r[byte] & mask) >> low
        if fmt.id >= 6:
            o["ScanAngleRank"] = r["scan_angle"].astype(np.float32) * np.float32(SCAN_ANGLE_STEP)
        else:
            o["ScanAngleRank"] = r["scan_angle_rank"]
        class_flags = np.zeros(len(r), dtype=np.uint8)
        for bit, byte, mask, low in flags:
            class_flags |= ((r[byte] & mask) >> low) << bit
        o["ClassFlags"] = class_flags
        for name, d, element in extras:
            values = r[d.name] if element is None else r[d.name][:, element]
            k = 0 if element is None else element
            o[name] = values * d.scales[k] + d.offsets[k] if d.is_scaled else values

    by_blocks(len(raw), block)
    return out


def to_records(fmt: laspy.PointFormat, xyz: Sequence[np.ndarray], arr: np.ndarray, stage: str) -> np.ndarray:
    """The point records of `fmt` (laspy's packed record dtype, extra bytes included) for the
    points of `arr`: X/Y/Z the stored integers `xyz`, then the dimensions of `arr` the format
    has and its extra bytes by name; the rest zero. A value a bit field cannot hold is an error."""
    names = set(arr.dtype.names or ())
    rec = np.zeros(len(arr), dtype=fmt.dtype())
    plain, bits = set(rec.dtype.names), _subfields(fmt.id)
    direct = [(name, field) for name, _, field in DIRECT_DIMS if name in names and field in plain]
    direct += [(name, name) for name in fmt.extra_dimension_names if name in names]
    packed = [(name, *bits[field]) for name, _, field in DIRECT_DIMS if name in names and field in bits]
    flags = [(bit, *bits[field]) for bit, field in enumerate(CLASS_FLAG_BITS) if field in bits]

    def block(start: int, stop: int) -> None:
        a, r = arr[start:stop], rec[start:stop]
        for i, axis in enumerate("XYZ"):
            r[axis] = xyz[i][start:stop]
        for name, field in direct:
            try:
                r[field] = a[name]
            except (TypeError, ValueError) as e:
                raise StageError(f"{stage}: {name} does not fit point format {fmt.id}: {e}") from None
        for name, byte, mask, low in packed:
            r[byte] |= _bit_values(a[name], name, mask >> low, fmt.id, stage) << low
        if "ScanAngleRank" in names:
            deg = np.asarray(a["ScanAngleRank"], dtype=np.float64)
            if fmt.id >= 6:
                r["scan_angle"] = np.clip(np.rint(deg / SCAN_ANGLE_STEP), -30000, 30000).astype(np.int16)
            else:
                r["scan_angle_rank"] = np.clip(np.rint(deg), -90, 90).astype(np.int8)
        if "ClassFlags" in names:
            class_flags = np.asarray(a["ClassFlags"], dtype=np.uint8)
            for bit, byte, _, low in flags:
                r[byte] |= ((class_flags >> bit) & 1) << low

    by_blocks(len(arr), block)
    return rec


def unstored_dims(fmt: laspy.PointFormat, arr: np.ndarray) -> list[str]:
    """The standard dimensions of `arr` holding values that records of `fmt` have no field for."""
    fields = set(fmt.dimension_names)
    return [name for name, _, field in DIRECT_DIMS
            if name in (arr.dtype.names or ()) and field not in fields and np.any(arr[name])]


def _bit_values(values: np.ndarray, name: str, top: int, fmt_id: int, stage: str) -> np.ndarray:
    """values as uint8 once each is known to fit a bit field holding 0..top."""
    lo, hi = (values.min(), values.max()) if values.size else (0, 0)
    if name == "Classification" and hi > top:
        raise StageError(f"{stage}: Classification above {top} needs point format 6 or above")
    if not (lo >= 0 and hi <= top):  # NaN fails too
        raise StageError(f"{stage}: {name} does not fit point format {fmt_id}: values {lo} to {hi}, "
                         f"the field holds 0 to {top}")
    return values.astype(np.uint8)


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

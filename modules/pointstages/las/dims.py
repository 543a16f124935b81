"""LAS point records <-> PDAL's structured arrays: dimension names, types and conversions.

PDAL reports ScanAngleRank in degrees for every format (the int8 rank of formats 0-5, the
int16 scan angle of 6-10 times 0.006), so converting between format families keeps the angle.
The wave packet fields of formats 4, 5, 9 and 10 travel as dimensions of their own (PDAL has
none for them), so a LAS-to-LAS copy keeps them; the waveform data they point at is not copied.
"""
from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import laspy
import numpy as np
from laspy.point.dims import COMPOSED_FIELDS

from .._errors import StageError
from ..arrays.blocks import by_blocks
from . import quantize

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


def subfields(fmt_id: int) -> dict[str, tuple[str, int, int]]:
    """laspy's table of the bit fields of a format: name -> (byte field, mask, lowest bit)."""
    return {sub.name: (byte, sub.mask, (sub.mask & -sub.mask).bit_length() - 1)
            for byte, subs in COMPOSED_FIELDS[fmt_id].items() for sub in subs}


# Field operations of the C++ core (native/src/record_ops.hpp), one row each:
# (kind, source offset, destination offset, a, b, c) and (scale, offset).
COPY, BITS, FLAG, ZERO, SCALED, ANGLE16, ANGLE8, PACK, PACK_FLAG, QUANTIZE, ROUND_CLIP = range(11)
Ops = tuple[np.ndarray, np.ndarray]


def _ops(rows: list[tuple]) -> Ops:
    ints = np.array([r[:6] for r in rows], dtype=np.int64).reshape(-1, 6)
    reals = np.array([r[6:] if len(r) > 6 else (0.0, 0.0) for r in rows], dtype=np.float64).reshape(-1, 2)
    return ints, reals


def _at(dtype: np.dtype, name: str) -> int:
    return dtype.fields[name][1]


def pdal_dtype(fmt: laspy.PointFormat) -> np.dtype:
    """The array type PDAL gives points of `fmt`."""
    dtype = [(n, _DTYPES[n]) for n in dimension_names(fmt) if n in _DTYPES]
    dtype += [(name, "f8" if d.is_scaled else d.dtype.base) for name, d, _ in _extra_dims(fmt)]
    return np.dtype(dtype)


def _read_ops(fmt: laspy.PointFormat, out: np.dtype, scales: np.ndarray, offsets: np.ndarray) -> Ops:
    """Record -> array operations for every dimension but scaled extra bytes (see _scaled_extras)."""
    rec = fmt.dtype()
    plain, bits = set(rec.names), subfields(fmt.id)
    rows: list[tuple] = [(SCALED, _at(rec, axis), _at(out, axis), 0, 0, 0, float(scales[i]), float(offsets[i]))
                         for i, axis in enumerate("XYZ")]
    for name, _, field in DIRECT_DIMS:
        if field in plain:
            rows.append((COPY, _at(rec, field), _at(out, name), rec[field].itemsize, 0, 0))
        elif field in bits:
            byte, mask, low = bits[field]
            rows.append((BITS, _at(rec, byte), _at(out, name), mask, low, 0))
    if fmt.id >= 6:
        rows.append((ANGLE16, _at(rec, "scan_angle"), _at(out, "ScanAngleRank"), 0, 0, 0, SCAN_ANGLE_STEP, 0.0))
    else:
        rows.append((ANGLE8, _at(rec, "scan_angle_rank"), _at(out, "ScanAngleRank"), 0, 0, 0))
    rows.append((ZERO, 0, _at(out, "ClassFlags"), 0, 0, 0))
    for bit, field in enumerate(CLASS_FLAG_BITS):
        if field in bits:
            byte, mask, low = bits[field]
            rows.append((FLAG, _at(rec, byte), _at(out, "ClassFlags"), mask, low, bit))
    for name, d, element in _extra_dims(fmt):
        if not d.is_scaled:
            size = d.dtype.base.itemsize
            rows.append((COPY, _at(rec, d.name) + size * (element or 0), _at(out, name), size, 0, 0))
    return _ops(rows)


def _scaled_extras(fmt: laspy.PointFormat, raw: np.ndarray, out: np.ndarray) -> None:
    """Scaled extra bytes, value * scale + offset as numpy computes it (a rare case, kept in numpy)."""
    scaled = [(name, d, element) for name, d, element in _extra_dims(fmt) if d.is_scaled]
    if not scaled:
        return
    records = raw.view(fmt.dtype()).reshape(-1)

    def block(start: int, stop: int) -> None:
        r, o = records[start:stop], out[start:stop]
        for name, d, element in scaled:
            values = r[d.name] if element is None else r[d.name][:, element]
            k = 0 if element is None else element
            o[name] = values * d.scales[k] + d.offsets[k]

    by_blocks(len(out), block)


def records_to_pdal(raw: np.ndarray, fmt: laspy.PointFormat, scales: np.ndarray, offsets: np.ndarray,
                    out: np.ndarray) -> None:
    """Fill `out` (of pdal_dtype(fmt)) from the records `raw` (bytes, C order) of `fmt`."""
    from .. import _core

    raw = np.ascontiguousarray(raw).reshape(-1).view(np.uint8)
    ints, reals = _read_ops(fmt, out.dtype, scales, offsets)
    _core.apply_ops(raw, fmt.size, out.view(np.uint8).reshape(-1), out.itemsize, len(out), ints, reals)
    _scaled_extras(fmt, raw, out)


def file_to_pdal(fd: int, offset: int, fmt: laspy.PointFormat, scales: np.ndarray, offsets: np.ndarray,
                 out: np.ndarray) -> str:
    """Fill `out` from len(out) records of `fmt` read from `fd` at `offset`; "" or what went wrong."""
    from .. import _core

    ints, reals = _read_ops(fmt, out.dtype, scales, offsets)
    fault = _core.read_apply_ops(fd, offset, fmt.size, out.view(np.uint8).reshape(-1), out.itemsize, len(out),
                                 ints, reals)
    if not fault and any(d.is_scaled for _, d, _ in _extra_dims(fmt)):
        step = 1 << 20
        for start in range(0, len(out), step):
            part = out[start: start + step]
            raw = os.pread(fd, len(part) * fmt.size, offset + start * fmt.size)
            if len(raw) != len(part) * fmt.size:
                return "file ends before its last point"
            _scaled_extras(fmt, np.frombuffer(raw, dtype=np.uint8), part)
    return fault


def to_records(fmt: laspy.PointFormat, arr: np.ndarray, scales: Sequence[float], offsets: Sequence[float], stage: str,
               threads: int = 0, out: np.ndarray | None = None) -> np.ndarray:
    """The point records of `fmt` (laspy's packed record dtype, extra bytes included) for the
    points of `arr`: X/Y/Z stored as round((v - offset) / scale) (an axis `arr` lacks as 0), then
    the dimensions of `arr` the format has and its extra bytes by name; the rest zero. A
    coordinate no int32 holds and a value a bit field cannot hold are errors.

    Dimensions of the record's own type (float64 X/Y/Z, float32 ScanAngleRank, uint8 for bit
    fields) go through the C++ core in one pass on `threads` (0: all); any other (an array built
    by hand) is converted by numpy. The records are made in `out` when given (zeroed records of
    `fmt`, one per point: the pages of a mapped file, say)."""
    from .. import _core

    names = set(arr.dtype.names or ())
    rec = np.zeros(len(arr), dtype=fmt.dtype()) if out is None else out
    plain, bits = set(rec.dtype.names), subfields(fmt.id)
    direct = [(name, field) for name, _, field in DIRECT_DIMS if name in names and field in plain]
    direct += [(name, name) for name in fmt.extra_dimension_names if name in names]
    packed = [(name, *bits[field]) for name, _, field in DIRECT_DIMS if name in names and field in bits]
    flags = [(bit, *bits[field]) for bit, field in enumerate(CLASS_FLAG_BITS) if field in bits]
    axes = list(enumerate("XYZ"))
    quantized: list[tuple[int, str]] = []
    angle = "ScanAngleRank" in names

    rows: list[tuple] = []
    if arr.flags.c_contiguous:
        u1, f4, f8 = np.dtype(np.uint8), np.dtype(np.float32), np.dtype(np.float64)
        quantized = [(i, a) for i, a in axes if a in names and arr.dtype[a] == f8]
        rows += [(QUANTIZE, _at(arr.dtype, a), _at(rec.dtype, a), 0, 0, 0, float(scales[i]), float(offsets[i]))
                 for i, a in quantized]
        kept = [(n, f) for n, f in direct if arr.dtype[n] == rec.dtype[f]]
        rows += [(COPY, _at(arr.dtype, n), _at(rec.dtype, f), rec.dtype[f].itemsize, 0, 0) for n, f in kept]
        kept_packed = [p for p in packed if arr.dtype[p[0]] == u1]
        rows += [(PACK, _at(arr.dtype, n), _at(rec.dtype, byte), mask >> low, low, 0) for n, byte, mask, low in kept_packed]
        if "ClassFlags" in names and arr.dtype["ClassFlags"] == u1:
            rows += [(PACK_FLAG, _at(arr.dtype, "ClassFlags"), _at(rec.dtype, byte), 0, low, bit)
                     for bit, byte, _, low in flags]
            flags = []
        if angle and arr.dtype["ScanAngleRank"] == f4:
            at = _at(arr.dtype, "ScanAngleRank")
            rows.append((ROUND_CLIP, at, _at(rec.dtype, "scan_angle"), 30000, 0, 2, SCAN_ANGLE_STEP, 0.0) if fmt.id >= 6
                        else (ROUND_CLIP, at, _at(rec.dtype, "scan_angle_rank"), 90, 0, 1, 1.0, 0.0))
            angle = False
        axes = [x for x in axes if x not in quantized]
        direct = [d for d in direct if d not in kept]
        packed = [p for p in packed if p not in kept_packed]
    if rows:
        ints, reals = _ops(rows)
        failed = _core.apply_ops(arr.view(np.uint8).reshape(-1), arr.itemsize, rec.view(np.uint8).reshape(-1),
                                 rec.itemsize, len(arr), ints, reals, threads)
        if failed >= 0:  # a coordinate or packed value out of range: say which and how
            source = ints[failed, 1]
            for i, a in quantized:
                if _at(arr.dtype, a) == source:
                    raise quantize.range_error(arr[a], float(scales[i]), float(offsets[i]), a, stage)
            name = next(n for n, byte, mask, low in kept_packed if _at(arr.dtype, n) == source)
            _bit_values(arr[name], name, int(ints[failed, 3]), fmt.id, stage)
    # Axes left to numpy: quantised whole first, so an error names the whole axis's values.
    xyz = {a: quantize.to_int32(np.asarray(arr[a], dtype=np.float64) if a in names else np.zeros(len(arr)),
                                float(scales[i]), float(offsets[i]), a, stage) for i, a in axes}

    def block(start: int, stop: int) -> None:
        a, r = arr[start:stop], rec[start:stop]
        for axis, values in xyz.items():
            r[axis] = values[start:stop]
        for name, field in direct:
            try:
                r[field] = a[name]
            except (TypeError, ValueError) as e:
                raise StageError(f"{stage}: {name} does not fit point format {fmt.id}: {e}") from None
        for name, byte, mask, low in packed:
            r[byte] |= _bit_values(a[name], name, mask >> low, fmt.id, stage) << low
        if angle:
            deg = np.asarray(a["ScanAngleRank"], dtype=np.float64)
            if fmt.id >= 6:
                r["scan_angle"] = np.clip(np.rint(deg / SCAN_ANGLE_STEP), -30000, 30000).astype(np.int16)
            else:
                r["scan_angle_rank"] = np.clip(np.rint(deg), -90, 90).astype(np.int8)
        if "ClassFlags" in names and flags:
            class_flags = np.asarray(a["ClassFlags"], dtype=np.uint8)
            for bit, byte, _, low in flags:
                r[byte] |= ((class_flags >> bit) & 1) << low

    if xyz or direct or packed or angle or ("ClassFlags" in names and flags):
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


def extra_dim_params(arr: np.ndarray, entries: list[str], stage: str) -> list[laspy.ExtraBytesParams]:
    """The extra bytes a writer's `extra_dims` option asks for: "all" or "Name=type" entries."""
    names = [n for n in arr.dtype.names or () if n not in STANDARD_NAMES]
    wanted: list[tuple[str, Any]] = []
    for item in entries:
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

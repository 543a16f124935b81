"""E57 scans through libe57 (from pye57): scans in, in chunks of bounded size, one scan of double
coordinates out.

Reading keeps only points whose invalid state is 0, turns spherical-only scans into Cartesian
coordinates and applies each scan's pose; a chunk's points do not depend on the chunk size. Writing stores coordinates as 64-bit floats, so a
read-back gives the coordinates written (single precision would be ~0.1 m off at UTM northings).
"""
from __future__ import annotations

import os
import uuid
from collections.abc import Iterator
from contextlib import closing
from dataclasses import dataclass

import numpy as np
from pye57 import E57, libe57

from .._errors import StageError
from .._files import open_regular

CARTESIAN: tuple[str, str, str] = ("cartesianX", "cartesianY", "cartesianZ")
SPHERICAL: tuple[str, str, str] = ("sphericalRange", "sphericalAzimuth", "sphericalElevation")
COLORS: tuple[str, str, str] = ("colorRed", "colorGreen", "colorBlue")
UINT16_MAX: float = 65535.0
# Records read from a scan at once: up to 8 columns of doubles, 32 MiB of buffers.
CHUNK_POINTS: int = 1 << 19


class E57Fault(Exception):
    """A scan that cannot give coordinates, or a file that cannot hold what it states (the
    stage adds its name)."""


# Everything reading or writing an E57 file may raise (StageError: a file that is not regular).
E57_ERRORS: tuple[type[Exception], ...] = (E57Fault, StageError, libe57.E57Exception, OSError, ValueError, MemoryError)


@dataclass
class Scan:
    """One scan's valid points in the file's coordinate frame; intensity and colours as uint16."""

    xyz: np.ndarray
    intensity: np.ndarray | None
    rgb: np.ndarray | None


def _child(node: libe57.StructureNode, name: str) -> float | None:
    try:
        return float(node[name].value())
    except Exception:  # libe57 raises its own error type for a missing child
        return None


def _limits(scan: libe57.StructureNode, box: str, lo: str, hi: str) -> tuple[float, float] | None:
    try:
        node = scan[box]
    except Exception:
        return None
    a, b = _child(node, lo), _child(node, hi)
    return (a, b) if a is not None and b is not None else None


def _field_limits(proto: libe57.StructureNode, name: str) -> tuple[float, float] | None:
    node = proto.get(name)
    for cast in (libe57.IntegerNode, libe57.ScaledIntegerNode, libe57.FloatNode):
        try:
            typed = cast(node)
        except Exception:
            continue
        if cast is libe57.ScaledIntegerNode:
            return float(typed.scaledMinimum()), float(typed.scaledMaximum())
        return float(typed.minimum()), float(typed.maximum())
    return None


def _to_uint16(values: np.ndarray, limits: tuple[float, float] | None) -> np.ndarray:
    """Rescale from the stated limits to 0..65535, as PDAL does for intensity and colour."""
    lo, hi = limits if limits else (float(values.min(initial=0.0)), float(values.max(initial=0.0)))
    if hi <= lo:
        return np.clip(np.rint(values), 0, UINT16_MAX).astype(np.uint16)
    return np.clip(np.rint((values - lo) / (hi - lo) * UINT16_MAX), 0, UINT16_MAX).astype(np.uint16)


def _quaternion_matrix(w: float, x: float, y: float, z: float) -> np.ndarray:
    n = w * w + x * x + y * y + z * z
    if n == 0.0:
        return np.eye(3)
    s = 2.0 / n
    return np.array([
        [1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)],
        [s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)],
        [s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)],
    ])


def scan_pose(scan: libe57.StructureNode) -> tuple[np.ndarray, np.ndarray]:
    """(rotation matrix, translation) of the scan; identity when it has no pose."""
    try:
        pose = scan["pose"]
    except Exception:
        return np.eye(3), np.zeros(3)
    rot, trans = np.eye(3), np.zeros(3)
    try:
        r = pose["rotation"]
        rot = _quaternion_matrix(*(float(r[k].value()) for k in "wxyz"))
    except Exception:
        pass
    try:
        t = pose["translation"]
        trans = np.array([float(t[k].value()) for k in "xyz"])
    except Exception:
        pass
    return rot, trans


def _fields(proto: libe57.StructureNode) -> list[str]:
    return [proto.get(i).elementName() for i in range(proto.childCount())]


def _record_bits(proto: libe57.StructureNode) -> int:
    """Bits one record takes in the file: 32 or 64 per float, the bits an integer's range needs."""
    bits = 0
    for i in range(proto.childCount()):
        node = proto.get(i)
        try:
            bits += 32 if libe57.FloatNode(node).precision() == libe57.E57_SINGLE else 64
            continue
        except Exception:  # libe57 raises its own error for a node of another type
            pass
        for cast, lo, hi in ((libe57.IntegerNode, "minimum", "maximum"),
                             (libe57.ScaledIntegerNode, "minimum", "maximum")):
            try:
                typed = cast(node)
            except Exception:
                continue
            bits += (int(getattr(typed, hi)()) - int(getattr(typed, lo)())).bit_length()
            break
    return bits


def _opened(path: str) -> E57:
    """The E57 file, once it is known to be a regular file (libe57 would wait on a FIFO)."""
    open_regular(path).close()
    return E57(path)


@dataclass
class _ScanPlan:
    """What reading one scan needs, fixed before any point is read."""

    index: int
    node: libe57.StructureNode
    points: libe57.CompressedVectorNode
    count: int
    coords: tuple[str, str, str]
    names: list[str]
    state: str
    pose: tuple[np.ndarray, np.ndarray]
    limits: dict[str, tuple[float, float] | None]


def _plan(e57: E57, index: int, file_bits: int) -> _ScanPlan:
    scan = e57.data3d[index]
    points = scan["points"]
    proto = libe57.StructureNode(points.prototype())
    fields = _fields(proto)
    n = int(points.childCount())
    if n * max(_record_bits(proto), 1) > file_bits:
        raise E57Fault(f"scan {index} states {n} points, more than the file can hold")
    if all(f in fields for f in CARTESIAN):
        coords, state = CARTESIAN, "cartesianInvalidState"
    elif all(f in fields for f in SPHERICAL):
        coords, state = SPHERICAL, "sphericalInvalidState"
    else:
        raise E57Fault(f"scan {index} has neither Cartesian nor spherical coordinates")
    names = list(coords) + [f for f in ("intensity", *COLORS, state) if f in fields]
    limits: dict[str, tuple[float, float] | None] = {}
    if "intensity" in names:
        limits["intensity"] = (_limits(scan, "intensityLimits", "intensityMinimum", "intensityMaximum")
                               or _field_limits(proto, "intensity"))
    if all(c in names for c in COLORS):
        for c in COLORS:
            limits[c] = _limits(scan, "colorLimits", f"{c}Minimum", f"{c}Maximum") or _field_limits(proto, c)
    return _ScanPlan(index, scan, points, n, coords, names, state, scan_pose(scan), limits)


def _column_chunks(imf: libe57.ImageFile, plan: _ScanPlan, names: list[str], size: int) -> Iterator[dict[str, np.ndarray]]:
    """The scan's columns `names`, at most `size` records at a time, read into the same fixed
    buffers (each chunk is valid until the next is read)."""
    size = max(1, min(size, plan.count))
    buffers = libe57.VectorSourceDestBuffer()
    data: dict[str, np.ndarray] = {}
    for name in names:
        data[name] = np.empty(size, dtype=np.float64)
        buffers.append(libe57.SourceDestBuffer(imf, name, data[name], size, True, True))
    reader = plan.points.reader(buffers)
    got = 0
    try:
        while got < plan.count:
            step = reader.read()
            if step == 0:
                break
            got += step
            yield {name: arr[:step] for name, arr in data.items()}
    finally:
        reader.close()
    if got != plan.count:
        raise E57Fault(f"scan {plan.index} holds {got} points, header says {plan.count}")


def _data_limits(imf: libe57.ImageFile, plan: _ScanPlan, name: str, size: int) -> tuple[float, float]:
    """(min, max) of a column's valid values, 0 included: the range a scan that states no
    limits for the column is rescaled from."""
    lo, hi = 0.0, 0.0
    names = [name] + ([plan.state] if plan.state in plan.names else [])
    with closing(_column_chunks(imf, plan, names, size)) as chunks:
        for cols in chunks:
            values = cols[name][cols[plan.state] == 0] if plan.state in cols else cols[name]
            lo, hi = min(lo, float(values.min(initial=0.0))), max(hi, float(values.max(initial=0.0)))
    return lo, hi


def _part(plan: _ScanPlan, cols: dict[str, np.ndarray]) -> Scan:
    """One chunk's valid points, posed, with intensity and colours as uint16."""
    valid = cols[plan.state] == 0 if plan.state in cols else np.ones(len(cols[plan.coords[0]]), dtype=bool)
    if plan.coords is SPHERICAL:
        r, az, el = (cols[k][valid] for k in SPHERICAL)
        xyz = np.column_stack((r * np.cos(el) * np.cos(az), r * np.cos(el) * np.sin(az), r * np.sin(el)))
    else:
        xyz = np.column_stack([cols[k][valid] for k in CARTESIAN])
    rot, trans = plan.pose
    if not np.array_equal(rot, np.eye(3)):
        xyz = xyz @ rot.T
    xyz = xyz + trans
    intensity = _to_uint16(cols["intensity"][valid], plan.limits["intensity"]) if "intensity" in plan.limits else None
    rgb = None
    if all(c in plan.limits for c in COLORS):
        rgb = np.column_stack([_to_uint16(cols[c][valid], plan.limits[c]) for c in COLORS])
    return Scan(np.ascontiguousarray(xyz, dtype=np.float64), intensity, rgb)


def scan_parts(path: str, size: int | None = None, attributes: bool = True) -> Iterator[tuple[int, Scan]]:
    """(scan index, part) for every scan of the file in order, its valid points posed into the
    file's frame, read at most `size` (CHUNK_POINTS) records at a time; a scan without points
    gives one empty part. Memory stays bounded by `size`, whatever the scans hold. Without
    `attributes` only the coordinates are read (intensity and colours are None)."""
    size = CHUNK_POINTS if size is None else size
    e57 = _opened(path)
    try:
        imf = e57.image_file
        file_bits = 8 * os.stat(path).st_size
        for index in range(e57.scan_count):
            plan = _plan(e57, index, file_bits)
            if not attributes:
                plan.names = [n for n in plan.names if n in plan.coords or n == plan.state]
                plan.limits = {}
            if not plan.count:
                yield index, _part(plan, {k: np.empty(0) for k in plan.names})
                continue
            for name, limits in plan.limits.items():
                if limits is None:
                    plan.limits[name] = _data_limits(imf, plan, name, size)
            # Closed here when the caller stops early, so the reader ends before the file.
            with closing(_column_chunks(imf, plan, plan.names, size)) as chunks:
                for cols in chunks:
                    yield index, _part(plan, cols)
    finally:
        e57.close()


def read_scans(path: str) -> list[Scan]:
    """Every scan of the file, valid points only, posed into the file's frame."""
    parts: dict[int, list[Scan]] = {}
    for index, part in scan_parts(path):
        parts.setdefault(index, []).append(part)
    return [_joined(p) for _, p in sorted(parts.items())]


def _joined(parts: list[Scan]) -> Scan:
    if len(parts) == 1:
        return parts[0]
    return Scan(np.concatenate([p.xyz for p in parts]),
                None if parts[0].intensity is None else np.concatenate([p.intensity for p in parts]),
                None if parts[0].rgb is None else np.concatenate([p.rgb for p in parts]))


def scan_fields(path: str) -> list[list[str]]:
    """The E57 field names of each scan, without reading points."""
    e57 = _opened(path)
    try:
        return [_fields(libe57.StructureNode(e57.data3d[i]["points"].prototype())) for i in range(e57.scan_count)]
    finally:
        e57.close()


def scan_summary(path: str) -> tuple[int, dict[str, float], list[str]]:
    """(points stated by the scans, union of their Cartesian bounds, E57 field names) without reading points."""
    e57 = _opened(path)
    try:
        total = 0
        lo, hi = np.full(3, np.inf), np.full(3, -np.inf)
        fields: list[str] = []
        for index in range(e57.scan_count):
            scan = e57.data3d[index]
            points = scan["points"]
            total += int(points.childCount())
            fields += [f for f in _fields(libe57.StructureNode(points.prototype())) if f not in fields]
            box = [_limits(scan, "cartesianBounds", f"{a}Minimum", f"{a}Maximum") for a in "xyz"]
            # Taken as stated: writers disagree on whether these bounds are posed.
            if all(box):
                lo = np.minimum(lo, [b[0] for b in box])
                hi = np.maximum(hi, [b[1] for b in box])
        bounds = {} if not np.isfinite(lo).all() else {
            "minx": float(lo[0]), "miny": float(lo[1]), "minz": float(lo[2]),
            "maxx": float(hi[0]), "maxy": float(hi[1]), "maxz": float(hi[2]),
        }
        return total, bounds, fields
    finally:
        e57.close()


def write_scan(path: str, columns: dict[str, np.ndarray], limits: dict[str, tuple[float, float]] | None = None,
               translation: tuple[float, float, float] | None = None,
               rotation: tuple[float, float, float, float] = (1.0, 0.0, 0.0, 0.0)) -> None:
    """One scan of `columns` (E57 field -> values): float arrays as 64-bit floats, integer arrays
    as integers; `limits` adds intensityLimits/colorLimits boxes; `translation` adds a pose
    with the quaternion `rotation` (w, x, y, z)."""
    limits = limits or {}
    e57 = E57(path, mode="w")
    try:
        imf = e57.image_file
        n = len(next(iter(columns.values())))
        scan = libe57.StructureNode(imf)
        scan.set("guid", libe57.StringNode(imf, "{%s}" % uuid.uuid4()))
        scan.set("name", libe57.StringNode(imf, "Scan 0"))
        for box, keys in (("intensityLimits", ("intensity",)), ("colorLimits", COLORS)):
            if all(k in limits for k in keys):
                node = libe57.StructureNode(imf)
                for k in keys:
                    stem = "intensity" if k == "intensity" else k
                    node.set(f"{stem}Minimum", libe57.FloatNode(imf, float(limits[k][0])))
                    node.set(f"{stem}Maximum", libe57.FloatNode(imf, float(limits[k][1])))
                scan.set(box, node)
        if all(c in columns for c in CARTESIAN) and n:
            bounds = libe57.StructureNode(imf)
            for axis, name in zip("xyz", CARTESIAN):
                bounds.set(f"{axis}Minimum", libe57.FloatNode(imf, float(columns[name].min())))
                bounds.set(f"{axis}Maximum", libe57.FloatNode(imf, float(columns[name].max())))
            scan.set("cartesianBounds", bounds)
        if translation is not None:
            pose = libe57.StructureNode(imf)
            rot = libe57.StructureNode(imf)
            for k, v in zip("wxyz", rotation):
                rot.set(k, libe57.FloatNode(imf, v))
            trans = libe57.StructureNode(imf)
            for k, v in zip("xyz", translation):
                trans.set(k, libe57.FloatNode(imf, float(v)))
            pose.set("rotation", rot)
            pose.set("translation", trans)
            scan.set("pose", pose)
        proto = libe57.StructureNode(imf)
        buffers = libe57.VectorSourceDestBuffer()
        held: list[np.ndarray] = []
        for name, values in columns.items():
            if np.issubdtype(values.dtype, np.floating):
                proto.set(name, libe57.FloatNode(imf, 0.0, libe57.E57_DOUBLE))
                arr = np.ascontiguousarray(values, dtype=np.float64)
            else:
                lo, hi = limits.get(name, (int(values.min(initial=0)), int(values.max(initial=0))))
                proto.set(name, libe57.IntegerNode(imf, int(lo), int(lo), int(hi)))
                arr = np.ascontiguousarray(values, dtype=np.longlong)  # libe57 reads Linux "l" as 32-bit; "q" is 64-bit
            held.append(arr)
            buffers.append(libe57.SourceDestBuffer(imf, name, arr, max(n, 1), True, True))
        codecs = libe57.VectorNode(imf, True)
        points = libe57.CompressedVectorNode(imf, proto, codecs)
        scan.set("points", points)
        e57.data3d.append(scan)
        writer = points.writer(buffers)
        if n:
            writer.write(n)
        writer.close()
    finally:
        e57.close()

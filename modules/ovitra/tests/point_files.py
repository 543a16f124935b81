"""Small point files for the import's tests, each written the way some real writer does:
LAS files with chosen classes, point formats, scales and header bounds, E57 scans, and a COPC
file with a point where its hierarchy or header does not say."""
from __future__ import annotations

import struct
from pathlib import Path

import laspy
import numpy as np

from heskin.tests.copc_files import points_copc
from pointstages.e57.scan import write_scan

# Header bounds start at byte 179: max x, min x, max y, min y, max z, min z.
_BOUNDS_AT: int = 179


def las(path: Path, xyz: np.ndarray, fmt: int = 6, scale: float = 0.01, offsets=(0.0, 0.0, 0.0),
        classes: np.ndarray | None = None) -> Path:
    """A LAS 1.4 file (1.2 below format 6) of the points xyz."""
    header = laspy.LasHeader(point_format=fmt, version="1.4" if fmt >= 6 else "1.2")
    header.scales = [scale] * 3
    header.offsets = list(offsets)
    data = laspy.LasData(header)
    if len(xyz):
        data.x, data.y, data.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    if classes is not None:
        data.classification = classes
    data.write(str(path))
    return path


def with_header_bounds(path: Path, mins, maxs) -> Path:
    """The file at path with its header stating these bounds instead of its points'."""
    data = bytearray(path.read_bytes())
    struct.pack_into("<6d", data, _BOUNDS_AT, maxs[0], mins[0], maxs[1], mins[1], maxs[2], mins[2])
    path.write_bytes(bytes(data))
    return path


def unrounded(path: Path, xyz: np.ndarray, scale: float, offsets) -> Path:
    """A LAS file whose header bounds are those of the points before they were rounded to the
    file's step, as many writers give them: a stored point lies up to half a step beyond."""
    las(path, xyz, scale=scale, offsets=offsets)
    return with_header_bounds(path, xyz.min(axis=0), xyz.max(axis=0))


def e57(path: Path, xyz: np.ndarray) -> Path:
    """One scan of double coordinates (none when xyz is empty)."""
    write_scan(str(path), {"cartesianX": xyz[:, 0].copy(), "cartesianY": xyz[:, 1].copy(), "cartesianZ": xyz[:, 2].copy()})
    return path


def cloud(n: int, seed: int, low=(0.0, 0.0, 0.0), side: float = 100.0) -> np.ndarray:
    """n points spread in a box of the given side from low, off every grid."""
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, side, (n, 3)) + np.asarray(low)


def copc(path: Path, stray: tuple[float, float, float] | None = None,
         header_box: tuple[float, float] | None = None) -> Path:
    """A COPC file (format 6, a step of 1 cm, offsets 0) of three nodes in the cube [0, 100]³,
    each point inside its node's cube and the header's bounds those of the points; with `stray`,
    one point of node (1, 0, 0, 0) moved there; with `header_box` (low, high on every axis), the
    header stating that box instead."""
    low = cloud(60, 15, side=50.0)
    if stray is not None:
        low[5] = stray
    points_copc(path, [((0, 0, 0, 0), cloud(60, 14)), ((1, 0, 0, 0), low),
                       ((1, 1, 1, 1), cloud(60, 16, low=(50.0,) * 3, side=50.0))], (50.0,) * 3, 50.0)
    if header_box is not None:
        with_header_bounds(path, (header_box[0],) * 3, (header_box[1],) * 3)
    return path

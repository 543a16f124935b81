"""Where the Node readers are, small generated clouds, and records as PDAL arrays."""
from __future__ import annotations

import json
import subprocess
from pathlib import Path

import laspy
import numpy as np

from pointstages import Pipeline
from pointstages.las.dims import pdal_dtype, records_to_pdal

REPO = Path(__file__).resolve().parents[3]
JS_DIR = Path(__file__).resolve().parent / "js"

XYZ_DTYPE: list[tuple[str, str]] = [("X", "f8"), ("Y", "f8"), ("Z", "f8")]


def cloud(n: int, origin: tuple[float, float, float] = (0.0, 0.0, 0.0), seed: int = 0,
          extra: list[tuple[str, str]] | None = None) -> np.ndarray:
    """n points within 100 m of `origin`, on a millimetre grid, with the dimensions of `extra`."""
    rng = np.random.default_rng(seed)
    arr = np.zeros(n, dtype=XYZ_DTYPE + (extra or []))
    for i, axis in enumerate("XYZ"):
        arr[axis] = origin[i] + np.round(rng.uniform(0, 100, n), 3)
    return arr


def random_records(fmt: laspy.PointFormat, n: int, seed: int) -> np.ndarray:
    """n records of fmt of random bytes: every bit of the bit fields and wave packet fields set
    somewhere; scan angles in the range a writer keeps."""
    rng = np.random.default_rng(seed)
    rec = rng.integers(0, 256, (n, fmt.size), dtype=np.uint8).view(fmt.dtype()).reshape(-1)
    if fmt.id >= 6:
        rec["scan_angle"] = rng.integers(-30000, 30001, n)
    else:
        rec["scan_angle_rank"] = rng.integers(-90, 91, n)
    return rec



def to_pdal(points: laspy.PackedPointRecord, scales: np.ndarray, offsets: np.ndarray) -> np.ndarray:
    """One structured array with PDAL's names and types for the records of `points`."""
    fmt = points.point_format
    out = np.empty(len(points.array), dtype=pdal_dtype(fmt))
    records_to_pdal(points.array.view(np.uint8), fmt, scales, offsets, out)
    return out


def node_json(script: str, path: Path, *flags: str) -> object:
    """Run one of the Node readers in js/ on `path` and parse what it prints."""
    out = subprocess.run(["node", *flags, str(JS_DIR / script), str(path)], capture_output=True, text=True,
                         cwd=REPO, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def run(arr: np.ndarray, *stages: object) -> np.ndarray:
    """The array after the stages, which must keep every point."""
    p = Pipeline(arrays=[arr])
    for s in stages:
        p = p | s
    assert p.execute() == len(arr)
    return p.arrays[0]

"""Small COPC files written from point arrays, for the tests of the tiled modules."""
from __future__ import annotations

import struct
from pathlib import Path

import numpy as np

POINT = np.dtype([("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Intensity", "u2"), ("ReturnNumber", "u1"),
                  ("NumberOfReturns", "u1"), ("Classification", "u1"), ("GpsTime", "f8")])
SCALE: float = 0.01


def points(x, y, z=None, cls=None, rn=1, nr=1) -> np.ndarray:
    a = np.zeros(len(x), dtype=POINT)
    a["X"], a["Y"] = x, y
    a["Z"] = 0.0 if z is None else z
    a["Classification"] = 1 if cls is None else cls
    a["ReturnNumber"], a["NumberOfReturns"] = rn, nr
    a["Intensity"] = np.arange(len(x)) % 65536
    return a


def raw_records(xi, yi, zi=None, cls=None, returns=None, point_len: int = 30) -> np.ndarray:
    """Raw point records (n × point_len bytes) laid out as LAS 1.4 formats 6-8 store them, with
    the given raw coordinates, classes and return bytes (the rest zero)."""
    n = len(xi)
    view = np.dtype({"names": ["x", "y", "z", "returns", "cls"], "formats": ["<i4", "<i4", "<i4", "u1", "u1"],
                     "offsets": [0, 4, 8, 14, 16], "itemsize": point_len})
    rec = np.zeros(n, dtype=view)
    rec["x"], rec["y"] = xi, yi
    rec["z"] = 0 if zi is None else zi
    rec["cls"] = 0 if cls is None else cls
    rec["returns"] = 0 if returns is None else returns
    return rec.view(np.uint8).reshape(n, point_len)


def write_copc(path: Path, a: np.ndarray) -> Path:
    """A COPC file of `a` (scale 0.01, offset 0); its file point order is the writer's."""
    from pointstages import Writer

    Writer.copc(filename=str(path), scale_x=SCALE, scale_y=SCALE, scale_z=SCALE, offset_x=0.0, offset_y=0.0,
                offset_z=0.0, threads=1).pipeline(a).execute()
    return path


def restate_header_box(path: Path, minx: float, miny: float, maxx: float, maxy: float) -> Path:
    """The file's header box in X and Y set to the one given, its points left where they are:
    a copy that kept an older header."""
    with open(path, "r+b") as f:
        f.seek(179)  # max X, min X, max Y, min Y of the LAS header
        f.write(struct.pack("<4d", maxx, minx, maxy, miny))
    return path


def file_order(path: Path) -> np.ndarray:
    """The file's points in file point order (X, Y, Z real; Classification)."""
    from tavrel import read_with_meta

    return read_with_meta(str(path))[0]


def scene(n: int, seed: int = 0, side: float = 100.0, low_strays: bool = True) -> np.ndarray:
    """A gently sloping ground with a few boxes on it, some stray points above (and below, unless
    `low_strays` is false: the cloth filter would hang on them), and exact duplicates: enough
    for every operation to find something."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, side, n)
    y = rng.uniform(0, side, n)
    z = 0.05 * x + 0.02 * y + rng.normal(0, 0.02, n)
    box = (np.mod(x, 25) < 6) & (np.mod(y, 25) < 6)
    z[box] += 4.0
    stray = rng.random(n) < 0.002
    z[stray] += rng.choice([-30.0, 40.0] if low_strays else [40.0], int(stray.sum()))
    dup = rng.random(n) < 0.01
    src = rng.integers(0, n, int(dup.sum()))
    x[dup], y[dup], z[dup] = x[src], y[src], z[src]
    rn = np.ones(n, np.uint8)
    nr = np.ones(n, np.uint8)
    cls = np.where(rng.random(n) < 0.01, 6, 1).astype(np.uint8)
    return points(x, y, z, cls, rn, nr)

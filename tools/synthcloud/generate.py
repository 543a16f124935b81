"""`generate`: write one synthetic cloud and its ground truth, streamed chunk by chunk."""

import math
import numbers
from datetime import date
from pathlib import Path
from typing import Any

import laspy
import numpy as np
from laspy.header import GpsTimeType

from .crs import ORIGIN, add_crs, check_crs, crs_summary, default_crs, file_version
from .errors import SynthCloudError
from .flight import plan_flight
from .record import extra_bytes_params, to_record
from .returns import mean_returns
from .scene import make_scene
from .stream import DUPLICATE_P, rechunk
from .stream import points as point_stream
from .truth import TruthWriter, truth_paths

POINT_FORMATS = range(0, 9)
DEFAULT_CHUNK_POINTS = 2_000_000
SCALES = (0.001, 0.01)
SUFFIXES = (".las", ".laz")
CREATION_DATE = date(2024, 4, 1)    # fixed, so the same request gives the same bytes
GENERATING_SOFTWARE = "synthcloud"
LAZ_BACKENDS = (laspy.LazBackend.LazrsParallel, laspy.LazBackend.Lazrs)


def generate(path: str | Path, points: int, fmt: int = 7, seed: int = 0, extra_bytes: bool = False,
             crs: str | None = None, vertical: bool = False, scale: float = 0.001,
             chunk_points: int = DEFAULT_CHUNK_POINTS) -> dict[str, Any]:
    """Write `points` points of point format `fmt` to `path` (.las or .laz) plus its truth files.

    `chunk_points` is the most points handed to the writer at once; it does not change the
    output. On any failure the partial point and truth files are removed. Returns the summary
    that is also written to "<path>.truth.json".
    """
    path = Path(path)
    crs = default_crs(fmt) if crs is None else crs
    _check(path, points, fmt, seed, scale, chunk_points)
    points, fmt, seed, chunk_points = int(points), int(fmt), int(seed), int(chunk_points)
    check_crs(fmt, crs)

    scene = make_scene(seed, points)
    returns_per_pulse = mean_returns(scene, np.random.default_rng((seed, 3)))
    plan = plan_flight(scene.side, math.ceil(points / (returns_per_pulse * (1.0 + DUPLICATE_P))))
    header = _header(fmt, crs, vertical, extra_bytes, scale)
    colours = "red" in header.point_format.dimension_names

    try:
        with TruthWriter(path, points) as truth, \
                laspy.open(path, mode="w", header=header, do_compress=path.suffix.lower() == ".laz",
                           laz_backend=LAZ_BACKENDS) as writer:
            for chunk in rechunk(point_stream(scene, plan, seed, points, colours), chunk_points):
                writer.write_points(to_record(chunk, writer.header, ORIGIN))
                truth.write(chunk["kind"], chunk["tree"], chunk["duplicate_of"])
            written = writer.header
    except BaseException:
        # a half-written cloud must not pass for a finished one
        for leftover in (path, *truth_paths(path)):
            leftover.unlink(missing_ok=True)
        raise
    summary = {
        "path": path.name,
        "points": points,
        "point_format": fmt,
        "version": file_version(fmt, crs),
        "compressed": path.suffix.lower() == ".laz",
        "seed": seed,
        "args": {"extra_bytes": extra_bytes, "crs": crs, "vertical": vertical, "scale": scale},
        "crs": crs_summary(crs, vertical),
        "counts": truth.counts(),
        "duplicates": truth.duplicates,
        "trees": scene.tree_count,
        "scene_side": scene.side,
        "origin": list(ORIGIN),
        "bounds": {"min": [float(v) for v in written.mins], "max": [float(v) for v in written.maxs]},
        "truth": truth.npy_path.name,
    }
    truth.write_summary(summary)
    return summary


def _whole(name: str, value: object, least: int) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
        raise SynthCloudError(f"{name} must be a whole number >= {least}, not {value!r}")


def _check(path: Path, points: int, fmt: int, seed: int, scale: float, chunk_points: int) -> None:
    if path.suffix.lower() not in SUFFIXES:
        raise SynthCloudError(f"output must end in .las or .laz: {path.name}")
    _whole("points", points, 0)
    if fmt not in POINT_FORMATS or isinstance(fmt, bool):
        raise SynthCloudError(f"point format must be 0-8, not {fmt!r}")
    _whole("seed", seed, 0)
    if scale not in SCALES:
        raise SynthCloudError(f"scale must be one of {SCALES}, not {scale!r}")
    _whole("chunk_points", chunk_points, 1)


def _header(fmt: int, crs: str, vertical: bool, extra_bytes: bool, scale: float) -> laspy.LasHeader:
    header = laspy.LasHeader(point_format=fmt, version=file_version(fmt, crs))
    if extra_bytes:
        header.add_extra_dims(extra_bytes_params())
    header.scales = np.array([scale] * 3)
    header.offsets = np.array([ORIGIN[0], ORIGIN[1], 0.0])
    header.generating_software = GENERATING_SOFTWARE
    header.creation_date = CREATION_DATE
    header.global_encoding.gps_time_type = GpsTimeType.STANDARD
    add_crs(header, crs, vertical)
    return header

"""readers.las and readers.copc on the shared samples give what laspy gives."""
from __future__ import annotations

from pathlib import Path

import laspy
import numpy as np
import pytest

import sample_data
from pointstages import Reader, StageError
from pointstages.tests.laspy_fields import LASPY_FIELDS
from pointstages.tests.samples import random_records

TYPES: dict[str, str] = {"X": "f8", "Y": "f8", "Z": "f8", "Intensity": "u2", "ReturnNumber": "u1",
                         "Classification": "u1", "ScanAngleRank": "f4", "PointSourceId": "u2", "GpsTime": "f8",
                         "Red": "u2", "UserData": "u1"}


def read(path: Path, stage: str = "las") -> tuple[np.ndarray, dict, int]:
    p = getattr(Reader, stage)(filename=str(path)).pipeline()
    n = p.execute()
    return p.arrays[0], p.metadata["metadata"][f"readers.{stage}"], n


def assert_like_laspy(arr: np.ndarray, las: laspy.LasData) -> None:
    assert len(arr) == len(las.points)
    for axis in "xyz":
        np.testing.assert_array_equal(arr[axis.upper()], np.asarray(las[axis]))
    present = set(las.point_format.dimension_names)
    for dim, field in LASPY_FIELDS.items():
        assert (dim in arr.dtype.names) == (field in present), dim
        if field in present:
            np.testing.assert_array_equal(arr[dim], np.asarray(las[field]), err_msg=dim)
    angle = las.scan_angle * 0.006 if las.point_format.id >= 6 else las.scan_angle_rank
    np.testing.assert_allclose(arr["ScanAngleRank"], angle, rtol=1e-6)
    for d in las.point_format.extra_dimensions:
        if d.num_elements == 1 and d.name not in LASPY_FIELDS:
            np.testing.assert_array_equal(arr[d.name], np.asarray(las[d.name]), err_msg=d.name)
        elif d.num_elements > 1:
            for i in range(d.num_elements):
                np.testing.assert_array_equal(arr[f"{d.name}{i}"], np.asarray(las[d.name])[:, i])
    for dim, kind in TYPES.items():
        if dim in arr.dtype.names:
            assert arr.dtype[dim] == np.dtype(kind), dim


@pytest.mark.parametrize("path", sample_data.each("las/*.la[sz]"))
def test_readers_las_gives_laspys_points_and_header(path: Path) -> None:
    arr, meta, n = read(path)
    las = laspy.read(path)
    assert n == len(las.points) == meta["count"]
    assert_like_laspy(arr, las)
    for i, axis in enumerate("xyz"):
        assert meta[f"scale_{axis}"] == las.header.scales[i]
        assert meta[f"offset_{axis}"] == las.header.offsets[i]
    assert meta["dataformat_id"] == las.header.point_format.id
    assert meta["minor_version"] == las.header.version.minor
    assert meta["compressed"] is path.name.endswith(".laz")


@pytest.mark.parametrize("path", sample_data.each("las/*.copc.laz"))
def test_readers_copc_reads_node_by_node_what_readers_las_reads_whole(path: Path) -> None:
    copc, copc_meta, _ = read(path, "copc")
    whole, las_meta, _ = read(path, "las")
    assert np.array_equal(copc, whole)
    assert copc_meta["spatialreference"] == las_meta["spatialreference"] != ""
    assert_like_laspy(copc, laspy.read(path))


@pytest.mark.parametrize("path", sample_data.each("las/*.la[sz]"))
def test_quickinfo_matches_header_and_points(path: Path) -> None:
    info = Reader(str(path)).pipeline().quickinfo
    (stage, summary), = info.items()
    assert stage == ("readers.copc" if path.name.endswith(".copc.laz") else "readers.las")
    arr, _, n = read(path)
    assert summary["num_points"] == n
    assert summary["dimensions"].split(", ") == list(arr.dtype.names)
    b = summary["bounds"]
    for axis in "xyz":
        assert b[f"min{axis}"] == pytest.approx(float(arr[axis.upper()].min()), abs=1e-6)
        assert b[f"max{axis}"] == pytest.approx(float(arr[axis.upper()].max()), abs=1e-6)


@sample_data.needs("las/simple.las")
def test_quickinfo_reads_no_points(tmp_path: Path) -> None:
    src = sample_data.path("las/simple.las")
    cut = tmp_path / "cut.las"
    data = src.read_bytes()
    cut.write_bytes(data[: len(data) // 2])  # header intact, half the points missing
    assert Reader(str(cut)).pipeline().quickinfo["readers.las"]["num_points"] == 1065
    with pytest.raises(StageError, match="^readers.las: "):
        Reader(str(cut)).pipeline().execute()


@pytest.mark.parametrize("content", [None, b"", b"not a las file at all" * 20])
def test_unreadable_files_are_stage_errors(tmp_path: Path, content: bytes | None) -> None:
    path = tmp_path / "bad.las"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(StageError, match="^readers.las: "):
        Reader(str(path)).pipeline().quickinfo


@sample_data.needs("las/simple.las")
def test_count_option_limits_the_points() -> None:
    p = Reader.las(filename=str(sample_data.path("las/simple.las")), count=10).pipeline()
    assert p.execute() == 10


def test_laz_read_group_by_group_gives_laspys_points(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Every chunk a group of its own, decompressed while the one before is converted; the last
    one short of a full chunk."""
    from pointstages.readers import las as las_reader

    fmt = laspy.PointFormat(7)
    n = 2 * 50_000 + 20_001  # lazrs's chunks of 50,000 points
    rec = random_records(fmt, n, seed=4)
    rec["gps_time"] = np.random.default_rng(4).uniform(0, 1e6, n)  # lazrs keeps no NaN payloads
    data = laspy.LasData(laspy.LasHeader(version="1.4", point_format=7))
    data.points = laspy.PackedPointRecord(rec, fmt)
    path = tmp_path / "three_chunks.laz"
    data.write(path, laz_backend=laspy.LazBackend.LazrsParallel)
    monkeypatch.setattr(las_reader, "GROUP_POINTS", 1)
    arr, _, _ = read(path)
    assert_like_laspy(arr, laspy.read(path))

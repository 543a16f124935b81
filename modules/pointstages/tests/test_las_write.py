"""LAS/LAZ files as laspy's own LasWriter writes the same records: the header's statistics from
the C++ core on any thread count, the records whole to the file or to lazrs's parallel compressor."""
from __future__ import annotations

import errno
import io
import os
from pathlib import Path

import laspy
import numpy as np
import pytest

from pointstages import Writer
from pointstages.las.write import set_stats
from pointstages.tests.samples import random_records, to_pdal

EXTRAS = [laspy.ExtraBytesParams(name="height", type=np.float32), laspy.ExtraBytesParams(name="label", type=np.uint8)]
SCALES, OFFSETS = np.array([0.01, 0.01, 0.001]), np.array([5.0, -6.0, 7.0])
LAZ_CHUNK = 50_000  # points per chunk of lazrs's compressor


def random_points(fmt: laspy.PointFormat, n: int, seed: int) -> laspy.PackedPointRecord:
    return laspy.PackedPointRecord(random_records(fmt, n, seed), fmt)


def header_of(fmt_id: int, minor: int, extras: bool) -> laspy.LasHeader:
    header = laspy.LasHeader(version=f"1.{minor}", point_format=fmt_id)
    if extras:
        header.add_extra_dims(EXTRAS)
    header.scales, header.offsets = SCALES, OFFSETS
    return header


@pytest.mark.parametrize("n", [0, 1, 70_001])
@pytest.mark.parametrize("fmt_id, minor, extras", [(1, 2, False), (3, 4, True), (6, 4, False), (10, 4, True)])
def test_stats_are_laspy_s_on_any_thread_count(fmt_id: int, minor: int, extras: bool, n: int) -> None:
    header = header_of(fmt_id, minor, extras)
    points = random_points(header.point_format, n, seed=fmt_id)
    expected = header.copy()
    expected.update(points)
    for threads in (1, 8):
        got = header.copy()
        set_stats(got, points.array, threads)
        assert got.point_count == n
        np.testing.assert_array_equal(got.mins, expected.mins)
        np.testing.assert_array_equal(got.maxs, expected.maxs)
        np.testing.assert_array_equal(got.number_of_points_by_return, expected.number_of_points_by_return)
        for ours, theirs in zip(got.vlrs.get("ExtraBytesVlr"), expected.vlrs.get("ExtraBytesVlr")):
            assert ours.record_data_bytes() == theirs.record_data_bytes()


# Point counts: none, one, and chunks of the LAZ compressor with a part of one left over.
@pytest.mark.parametrize("n", [0, 1, 2 * LAZ_CHUNK + 7])
@pytest.mark.parametrize("compress", [False, True], ids=["las", "laz"])
@pytest.mark.parametrize("fmt_id, minor, extras", [(0, 2, False), (3, 3, True), (7, 4, False), (10, 4, True)])
def test_files_are_what_laspy_writes_of_their_points(tmp_path: Path, fmt_id: int, minor: int, extras: bool,
                                                     compress: bool, n: int) -> None:
    header = header_of(fmt_id, minor, extras)
    points = random_points(header.point_format, n, seed=n + fmt_id)
    arr = to_pdal(points, SCALES, OFFSETS)
    out = tmp_path / ("out.laz" if compress else "out.las")
    quant = {f"{k}_{a}": float(v[i]) for k, v in (("scale", SCALES), ("offset", OFFSETS)) for i, a in enumerate("xyz")}
    Writer.las(filename=str(out), dataformat_id=fmt_id, minor_version=minor, compression="laszip" if compress else "none",
               extra_dims=["all"] if extras else [], **quant).pipeline(arr).execute()

    with laspy.open(out) as written:  # its header: what laspy needs to write the same file
        header = written.header
    again = io.BytesIO()
    with laspy.open(again, mode="w", header=header, do_compress=compress, closefd=False,
                    laz_backend=laspy.LazBackend.LazrsParallel if compress else None) as w:
        w.write_points(points)
    assert out.read_bytes() == again.getvalue()


def test_a_file_system_without_reserved_blocks_gets_the_same_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Where blocks cannot be reserved the records are written from memory, not mapped."""
    arr = to_pdal(random_points(laspy.PointFormat(6), 1001, seed=9), SCALES, OFFSETS)
    mapped, written = tmp_path / "mapped.las", tmp_path / "written.las"
    Writer.las(filename=str(mapped), dataformat_id=6).pipeline(arr).execute()

    def unsupported(fd: int, offset: int, size: int) -> None:
        raise OSError(errno.EOPNOTSUPP, "Operation not supported")

    monkeypatch.setattr(os, "posix_fallocate", unsupported)
    Writer.las(filename=str(written), dataformat_id=6).pipeline(arr).execute()
    assert written.read_bytes() == mapped.read_bytes()

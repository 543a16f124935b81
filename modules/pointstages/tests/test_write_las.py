"""writers.las: read back by laspy and by laz-perf; scan angles across format families;
scales, offsets and the 32-bit limit; merging inputs far from the origin."""
from __future__ import annotations

import hashlib
import os
import shutil
from pathlib import Path

import laspy
import numpy as np
import pytest
from synthcloud import generate

from pointstages import Filter, Pipeline, Reader, StageError, Writer
from pointstages.las import write as las_write
from pointstages.tests.samples import cloud, node_json

needs_node = pytest.mark.skipif(shutil.which("node") is None, reason="node missing")


@pytest.fixture(scope="module", params=[1, 3, 5])
def legacy(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A generated cloud in point format 1, 3 or 5 (scan angle ranks, no overlap bit)."""
    path = tmp_path_factory.mktemp("legacy") / f"f{request.param}.laz"
    generate(path, 2003, fmt=request.param, seed=request.param)
    return path


def read_array(path: Path) -> np.ndarray:
    p = Reader(str(path)).pipeline()
    p.execute()
    return p.arrays[0]


@pytest.mark.parametrize("out_fmt, compression", [(6, "none"), (7, "laszip"), (8, "laszip")])
def test_formats_0_5_to_6_8_keep_points_and_scan_angle(tmp_path: Path, legacy: Path, out_fmt: int, compression: str) -> None:
    out = tmp_path / f"out{out_fmt}.{'laz' if compression == 'laszip' else 'las'}"
    p = Reader(str(legacy)) | Writer.las(filename=str(out), dataformat_id=out_fmt, minor_version=4,
                                         compression=compression, forward="scale,offset")
    n = p.execute()
    src, dst = laspy.read(legacy), laspy.read(out)
    assert n == len(dst.points) == len(src.points)
    assert dst.header.point_format.id == out_fmt and dst.header.are_points_compressed == (compression == "laszip")
    for field in ("X", "Y", "Z"):
        np.testing.assert_array_equal(dst.points.array[field], src.points.array[field])
    for field in ("intensity", "return_number", "number_of_returns", "classification", "point_source_id", "gps_time",
                  "synthetic", "key_point", "withheld"):
        np.testing.assert_array_equal(np.asarray(dst[field]), np.asarray(src[field]), err_msg=field)
    np.testing.assert_array_equal(dst.scan_angle, np.rint(src.scan_angle_rank / 0.006).astype(np.int16))
    if "red" in src.point_format.dimension_names and out_fmt >= 7:
        np.testing.assert_array_equal(dst.red, src.red)


@needs_node
def test_laz_perf_decodes_what_laspy_decodes(tmp_path: Path, legacy: Path) -> None:
    out = tmp_path / "lp.laz"
    (Reader(str(legacy)) | Writer.las(filename=str(out), dataformat_id=7, forward="all")).execute()
    doc = node_json("read_laz_lazperf.mjs", out)
    las = laspy.read(out)
    assert (doc["count"], doc["pointFormat"], doc["pointLength"]) == (len(las.points), 7, las.header.point_format.size)
    assert doc["sha256"] == hashlib.sha256(las.points.array.tobytes()).hexdigest()


def test_point_values_survive_a_round_trip_through_pdal_arrays(tmp_path: Path, legacy: Path) -> None:
    out = tmp_path / "rt.las"
    arr = read_array(legacy)
    meta = read_meta(legacy)
    quant = {f"{k}_{a}": meta[f"{k}_{a}"] for k in ("scale", "offset") for a in "xyz"}
    # An array handed in carries no header to forward: the scales and offsets are given.
    fmt = meta["dataformat_id"]  # formats 4 and 5 (wave packets) need LAS 1.3
    Writer.las(filename=str(out), dataformat_id=fmt, minor_version=3 if fmt in (4, 5) else 2,
               **quant).pipeline(arr).execute()
    back = read_array(out)
    assert back.dtype == arr.dtype
    for dim in arr.dtype.names:
        np.testing.assert_array_equal(back[dim], arr[dim], err_msg=dim)


FAR = (3612345.0, 4012345.0, 50.0)


def test_merge_far_from_origin_writes_offsets_near_the_data(tmp_path: Path) -> None:
    a = cloud(500, origin=FAR, seed=1)
    b = cloud(333, origin=(FAR[0] + 1000, FAR[1] + 2000, FAR[2]), seed=2)
    ins = []
    for i, arr in enumerate((a, b)):
        path = tmp_path / f"in{i}.las"
        Writer.las(filename=str(path), scale_x=0.001, scale_y=0.001, scale_z=0.001, offset_x="auto",
                   offset_y="auto", offset_z="auto").pipeline(arr).execute()
        ins.append(path)
    out = tmp_path / "merged.las"
    p = Reader(str(ins[0])) | Reader(str(ins[1])) | Filter.merge() | Writer.las(
        filename=str(out), scale_x=0.001, scale_y=0.001, scale_z=0.001)
    assert p.execute() == 833
    las = laspy.read(out)
    assert all(abs(o - f) < 1e4 for o, f in zip(las.header.offsets, FAR))
    np.testing.assert_allclose(las.x, np.concatenate([a["X"], b["X"]]), atol=5e-4)
    np.testing.assert_allclose(las.y, np.concatenate([a["Y"], b["Y"]]), atol=5e-4)


@pytest.mark.parametrize(
    "bad, options, message",
    [
        (None, {"scale_y": 0.0001, "offset_y": 0}, r"Y values .* do not fit 32-bit integers"),
        (np.nan, {}, "X holds values that are not finite"),
        (np.inf, {"offset_x": "auto"}, "X holds values that are not finite"),
        (np.nan, {"offset_x": 0}, "X holds values that are not finite"),  # found by quantisation
        (1e12, {"offset_x": 0}, r"X values .* do not fit 32-bit integers at scale 0.01 and offset 0"),
    ],
)
def test_a_value_that_would_wrap_is_an_error_and_nothing_is_written(tmp_path: Path, bad: float | None, options: dict,
                                                                   message: str) -> None:
    out = tmp_path / "wrap.las"
    arr = cloud(10, origin=FAR)
    if bad is not None:
        arr["X"][3] = bad
    with pytest.raises(StageError, match=rf"^writers.las: {message}"):
        Writer.las(filename=str(out), **options).pipeline(arr).execute()
    assert not out.exists()


@pytest.mark.parametrize(
    "options, scale, offset",
    [
        ({"scale_x": 0.001, "offset_x": "auto"}, 0.001, "min"),
        ({"scale_x": "auto", "offset_x": "auto"}, "fine", "min"),
        ({"scale_x": 0.001}, 0.001, "near"),  # 0 would overflow: moved next to the data
        ({"scale_x": 0.01}, 0.01, 0.0),       # fits at PDAL's default offset 0
        ({"scale_x": 0.01, "offset_x": 600000}, 0.01, 600000.0),
    ],
)
def test_scale_and_offset_choice(tmp_path: Path, options: dict, scale: object, offset: object) -> None:
    out = tmp_path / "s.las"
    arr = cloud(50, origin=FAR)
    Writer.las(filename=str(out), **options).pipeline(arr).execute()
    h = laspy.read(out).header
    if scale == "fine":
        assert h.scales[0] <= 1e-4
    else:
        assert h.scales[0] == scale
    if offset == "min":
        assert h.offsets[0] == np.floor(arr["X"].min())
    elif offset == "near":
        assert 0 <= arr["X"].min() - h.offsets[0] < 1
    else:
        assert h.offsets[0] == offset
    np.testing.assert_allclose(laspy.read(out).x, arr["X"], atol=h.scales[0] / 2 + 1e-9)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"dataformat_id": 7, "minor_version": 2}, "needs LAS 1.4"),
        ({"dataformat_id": 11}, "dataformat_id"),
        ({"compression": "zip"}, "compression"),
        ({"forward": "everything"}, "forward"),
        ({"extra_dims": "Nope=uint8"}, "Nope"),
    ],
)
def test_bad_writer_options_fail_by_name(tmp_path: Path, options: dict, message: str) -> None:
    with pytest.raises(StageError, match=rf"^writers.las: .*{message}"):
        Writer.las(filename=str(tmp_path / "x.las"), **options).pipeline(cloud(3)).execute()


def test_classes_above_31_need_format_6(tmp_path: Path) -> None:
    arr = cloud(3, extra=[("Classification", "u1")])
    arr["Classification"] = [2, 64, 65]
    with pytest.raises(StageError, match="format 6"):
        Writer.las(filename=str(tmp_path / "c.las"), dataformat_id=1, minor_version=2).pipeline(arr).execute()
    Writer.las(filename=str(tmp_path / "c6.las"), dataformat_id=6).pipeline(arr).execute()
    assert list(laspy.read(tmp_path / "c6.las").classification) == [2, 64, 65]


def test_extra_dims_and_srs_are_written(tmp_path: Path) -> None:
    arr = cloud(4, extra=[("height", "f4"), ("label", "u1"), ("OrigClass", "u1")])
    arr["height"], arr["label"] = [0.5, 1.5, 2.5, 3.5], [1, 2, 3, 4]
    out = tmp_path / "e.laz"
    Writer.las(filename=str(out), dataformat_id=6, extra_dims="height=float,label=uint8", a_srs="EPSG:6677").pipeline(arr).execute()
    las = laspy.read(out)
    assert las.header.are_points_compressed  # a .laz name compresses unless told otherwise
    assert list(las.point_format.extra_dimension_names) == ["height", "label"]
    np.testing.assert_array_equal(las["height"], arr["height"])
    assert 'AUTHORITY["EPSG","6677"]' in read_meta(out)["spatialreference"]


def read_meta(path: Path) -> dict:
    p = Reader(str(path)).pipeline()
    p.execute()
    return p.metadata["metadata"]["readers.las"]


def test_empty_input_writes_an_empty_file(tmp_path: Path) -> None:
    out = tmp_path / "empty.las"
    assert Writer.las(filename=str(out)).pipeline(cloud(0)).execute() == 0
    assert laspy.read(out).header.point_count == 0


WAVE_FIELDS = ("wavepacket_index", "wavepacket_offset", "wavepacket_size", "return_point_wave_location",
               "x_t", "y_t", "z_t")


@pytest.fixture
def waveform_las(tmp_path: Path) -> Path:
    """A format-4 file whose wave packet fields all hold values."""
    las = laspy.LasData(laspy.LasHeader(version="1.3", point_format=4))
    n = 500
    las.x, las.y, las.z = np.arange(n) * 0.5, np.zeros(n), np.ones(n)
    for i, field in enumerate(WAVE_FIELDS):
        las[field] = (np.arange(n) % 200 + i + 1).astype(las.points.array.dtype[field])
    path = tmp_path / "wave.las"
    las.write(path)
    return path


@pytest.mark.parametrize("out_fmt, kept", [(4, True), (9, True), (1, False)])
def test_wave_packet_fields_are_carried_or_reported_dropped(tmp_path: Path, waveform_las: Path, out_fmt: int,
                                                            kept: bool) -> None:
    out = tmp_path / "out.laz"
    p = Reader(str(waveform_las)) | Writer.las(filename=str(out), forward="all", dataformat_id=out_fmt)
    p.execute()
    src, dst = laspy.read(waveform_las), laspy.read(out)
    dropped = p.metadata["metadata"]["writers.las"].get("dropped_dimensions", [])
    if kept:
        for field in WAVE_FIELDS:
            np.testing.assert_array_equal(dst[field], src[field], err_msg=field)
        assert dropped == []
    else:
        assert dropped == ["WavePacketIndex", "WavePacketOffset", "WavePacketSize", "ReturnPointWaveLocation",
                           "WaveXt", "WaveYt", "WaveZt"]


# Where a full disk shows: reserving a LAS file's blocks, writing a LAZ file's compressed chunks.
@pytest.mark.parametrize("name, where", [("out.las", (os, "posix_fallocate")),
                                         ("out.laz", (las_write, "compress_points"))])
def test_failed_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                                 name: str, where: tuple) -> None:
    out = tmp_path / name
    out.write_bytes(b"old contents")

    def fail(*args: object) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(*where, fail)
    with pytest.raises(StageError, match="No space left on device"):
        Writer.las(filename=str(out)).pipeline(cloud(1000)).execute()
    assert out.read_bytes() == b"old contents"
    assert [p.name for p in tmp_path.iterdir()] == [name]


def test_write_replaces_a_planted_link_instead_of_writing_through_it(tmp_path: Path) -> None:
    victim, out = tmp_path / "victim.txt", tmp_path / "out.las"
    victim.write_bytes(b"keep")
    out.symlink_to(victim)
    Writer.las(filename=str(out)).pipeline(cloud(10)).execute()
    assert victim.read_bytes() == b"keep" and not out.is_symlink()
    assert len(laspy.read(out).points) == 10

"""readers.e57 and writers.e57: samples against pye57, crafted scans, and read-backs by pye57
and web-e57 (libE57 in WebAssembly)."""
from __future__ import annotations

import shutil
from pathlib import Path

import laspy
import numpy as np
import pye57
import pytest

import sample_data
from pointstages import Pipeline, Reader, StageError, Writer
from pointstages.e57.scan import write_scan
from pointstages.tests.samples import cloud, node_json
from pointstages.writers import e57 as e57_writer


def read(path: Path) -> np.ndarray:
    p = Reader(str(path)).pipeline()
    assert p.execute() == len(p.arrays[0])
    return p.arrays[0]


@pytest.mark.parametrize("path", sample_data.each("e57/*.e57"))
def test_samples_read_as_pye57_reads_them(path: Path) -> None:
    arr = read(path)
    e57 = pye57.E57(str(path))
    scans = [e57.read_scan(i, intensity=True, colors=True, ignore_missing_fields=True) for i in range(e57.scan_count)]
    for axis in "XYZ":
        np.testing.assert_array_equal(arr[axis], np.concatenate([s[f"cartesian{axis}"] for s in scans]))
    if "intensity" in scans[0]:
        # Rescaled from the scan's limits to 0..65535: the order of values is kept.
        inten = np.concatenate([s["intensity"] for s in scans])
        assert np.array_equal(np.argsort(arr["Intensity"], kind="stable"), np.argsort(np.rint(inten * 65535), kind="stable")) or \
            np.corrcoef(arr["Intensity"], inten)[0, 1] > 0.999
    if "colorRed" in scans[0]:
        np.testing.assert_array_equal(arr["Red"], np.concatenate([s["colorRed"] for s in scans]).astype(np.uint16) * 257)
    info = Reader(str(path)).pipeline().quickinfo["readers.e57"]
    assert info["num_points"] >= len(arr)
    assert info["dimensions"].split(", ") == list(arr.dtype.names)


def test_invalid_points_are_dropped(tmp_path: Path) -> None:
    path = tmp_path / "invalid.e57"
    xyz = np.arange(18, dtype=np.float64).reshape(6, 3)
    state = np.array([0, 1, 0, 2, 0, 1], dtype=np.int64)
    write_scan(str(path), {"cartesianX": xyz[:, 0], "cartesianY": xyz[:, 1], "cartesianZ": xyz[:, 2],
                           "cartesianInvalidState": state})
    arr = read(path)
    np.testing.assert_array_equal(arr["X"], xyz[state == 0, 0])
    oracle = pye57.E57(str(path)).read_scan(0, ignore_missing_fields=True)
    np.testing.assert_array_equal(arr["Y"], oracle["cartesianY"])


def test_spherical_only_scan_is_converted_and_posed(tmp_path: Path) -> None:
    path = tmp_path / "spherical.e57"
    r = np.array([1.0, 2.0, 3.0, 4.0])
    az = np.array([0.0, np.pi / 2, np.pi, 0.0])
    el = np.array([0.0, 0.0, 0.0, np.pi / 2])
    state = np.array([0, 0, 0, 1], dtype=np.int64)
    write_scan(str(path), {"sphericalRange": r, "sphericalAzimuth": az, "sphericalElevation": el,
                           "sphericalInvalidState": state}, translation=(100.0, 200.0, 300.0))
    arr = read(path)
    want = np.array([[101.0, 200.0, 300.0], [100.0, 202.0, 300.0], [97.0, 200.0, 300.0]])
    np.testing.assert_allclose(np.column_stack([arr["X"], arr["Y"], arr["Z"]]), want, atol=1e-12)


def test_pose_rotation_and_translation_are_applied(tmp_path: Path) -> None:
    path = tmp_path / "rotated.e57"
    half = np.sqrt(0.5)  # a quarter turn about z: (x, y) -> (-y, x)
    write_scan(str(path), {"cartesianX": np.array([1.0, 0.0]), "cartesianY": np.array([0.0, 2.0]),
                           "cartesianZ": np.array([3.0, 4.0])}, translation=(10.0, 20.0, 30.0), rotation=(half, 0.0, 0.0, half))
    arr = read(path)
    np.testing.assert_allclose(np.column_stack([arr["X"], arr["Y"], arr["Z"]]), [[10, 21, 33], [8, 20, 34]], atol=1e-12)
    oracle = pye57.E57(str(path)).read_scan(0, ignore_missing_fields=True)
    np.testing.assert_allclose(arr["X"], oracle["cartesianX"], atol=1e-12)


def test_scan_without_coordinates_is_refused_by_name(tmp_path: Path) -> None:
    path = tmp_path / "nocoords.e57"
    write_scan(str(path), {"intensity": np.array([1, 2, 3], dtype=np.int64)})
    with pytest.raises(StageError, match="^readers.e57: .*neither Cartesian nor spherical"):
        read(path)


def utm_cloud(n: int) -> np.ndarray:
    arr = cloud(n, origin=(500000.0, 4000000.0, 10.0), extra=[("Intensity", "u2"), ("Red", "u2"), ("Green", "u2"), ("Blue", "u2")])
    rng = np.random.default_rng(1)
    for dim in ("Intensity", "Red", "Green", "Blue"):
        arr[dim] = rng.integers(0, 65536, n)
    return arr


def test_written_e57_keeps_utm_coordinates_to_the_millimetre(tmp_path: Path) -> None:
    path = tmp_path / "out.e57"
    arr = utm_cloud(1001)
    assert Writer.e57(filename=str(path)).pipeline(arr).execute() == 1001
    back = read(path)
    for dim in arr.dtype.names:
        np.testing.assert_array_equal(back[dim], arr[dim], err_msg=dim)
    oracle = pye57.E57(str(path)).read_scan(0, ignore_missing_fields=True)
    for axis in "XYZ":
        np.testing.assert_array_equal(oracle[f"cartesian{axis}"], arr[axis])


def test_failed_write_keeps_the_earlier_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = tmp_path / "out.e57"
    Writer.e57(filename=str(path)).pipeline(utm_cloud(50)).execute()
    before = path.read_bytes()

    def broken(self, *args):
        raise pye57.libe57.E57Exception("disk full")

    monkeypatch.setattr(e57_writer.ScanWriter, "write", broken)
    with pytest.raises(StageError, match="Unable to write"):
        Writer.e57(filename=str(path)).pipeline(utm_cloud(80)).execute()
    assert path.read_bytes() == before
    assert list(tmp_path.iterdir()) == [path]


@pytest.mark.parametrize("field, value", [("Intensity", 70_000), ("Intensity", -1), ("Red", 70_000), ("Blue", -1)])
def test_a_value_beyond_its_limits_is_refused_not_wrapped(tmp_path: Path, field: str, value: int) -> None:
    # The scan's block buffers are 16-bit: numpy would store 70000 as 4464 without a word.
    path = tmp_path / "out.e57"
    base = utm_cloud(20)
    dtype = [(name, np.int64 if name == field else base.dtype[name]) for name in base.dtype.names]
    arr = np.zeros(len(base), dtype=dtype)
    for name in base.dtype.names:
        arr[name] = base[name]
    arr[field][3] = value
    with pytest.raises(StageError, match="out of min/max bounds"):
        Writer.e57(filename=str(path)).pipeline(arr).execute()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(shutil.which("node") is None, reason="node missing")
def test_web_e57_reads_the_coordinates_written(tmp_path: Path) -> None:
    path = tmp_path / "web.e57"
    arr = utm_cloud(257)
    (Pipeline(arrays=[arr]) | Writer(str(path))).execute()
    scans = node_json("read_e57_web.mjs", path, "--experimental-wasm-modules", "--no-warnings")
    got = np.array([[p["x"], p["y"], p["z"]] for p in scans[0]])
    np.testing.assert_array_equal(got, np.column_stack([arr["X"], arr["Y"], arr["Z"]]))


def test_empty_input_writes_an_empty_scan(tmp_path: Path) -> None:
    path = tmp_path / "empty.e57"
    Writer.e57(filename=str(path)).pipeline(cloud(0)).execute()
    assert len(read(path)) == 0


def test_e57_to_las_at_millimetres_with_offsets_near_the_data(tmp_path: Path) -> None:
    src, out = tmp_path / "in.e57", tmp_path / "out.las"
    arr = utm_cloud(500)
    Writer.e57(filename=str(src)).pipeline(arr).execute()
    (Reader(str(src)) | Writer.las(filename=str(out), scale_x=0.001, scale_y=0.001, scale_z=0.001,
                                   offset_x="auto", offset_y="auto", offset_z="auto")).execute()
    las = laspy.read(out)
    assert np.allclose(las.header.offsets, [500000.0, 4000000.0, 10.0], atol=100)
    for axis in "xyz":
        np.testing.assert_allclose(las[axis], arr[axis.upper()], atol=5e-4 + 1e-9)
    np.testing.assert_array_equal(las.red, arr["Red"])

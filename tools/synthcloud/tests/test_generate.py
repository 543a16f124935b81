"""The generator's files read back with laspy/pyproj, and its truth checked against them."""

import importlib
import json
import subprocess
import sys
import tracemalloc
from pathlib import Path

import laspy
import numpy as np
import pyproj
import pytest

from synthcloud import KIND_NAMES, NO_TREE, NOT_DUPLICATE, TRUTH_DTYPE, SynthCloudError, generate, truth_paths
from synthcloud.crs import HORIZONTAL_EPSG, ORIGIN, VERTICAL_EPSG

PACKAGE = Path(__file__).resolve().parent.parent

# point format -> (LAS version, colour, nir, gps time)
FORMATS = {
    0: ("1.2", False, False, False),
    1: ("1.2", False, False, True),
    2: ("1.2", True, False, False),
    3: ("1.2", True, False, True),
    4: ("1.3", False, False, True),
    5: ("1.3", True, False, True),
    6: ("1.4", False, False, True),
    7: ("1.4", True, False, True),
    8: ("1.4", True, True, True),
}


def read(path: Path) -> tuple[laspy.LasData, np.ndarray, dict]:
    npy, summary = truth_paths(path)
    return laspy.read(path), np.load(npy), json.loads(summary.read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def cloud(tmp_path_factory: pytest.TempPathFactory) -> tuple[laspy.LasData, np.ndarray, dict]:
    """A cloud big enough to hold every kind, every return count and some duplicates."""
    path = tmp_path_factory.mktemp("cloud") / "scene.laz"
    generate(path, 40_000, fmt=8, seed=3, extra_bytes=True)
    return read(path)


@pytest.mark.parametrize("suffix", [".las", ".laz"])
@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_every_format_reads_back(tmp_path: Path, fmt: int, suffix: str) -> None:
    version, colour, nir, gps = FORMATS[fmt]
    path = tmp_path / f"f{fmt}{suffix}"
    summary = generate(path, 700, fmt=fmt, seed=1)
    las, truth, written = read(path)
    assert las.header.point_format.id == fmt
    assert str(las.header.version) == version
    assert las.header.are_points_compressed == (suffix == ".laz")
    assert len(las.points) == las.header.point_count == 700
    assert len(truth) == 700 and truth.dtype == TRUTH_DTYPE
    names = set(las.point_format.dimension_names)
    assert {"red", "green", "blue"} <= names if colour else not {"red", "green", "blue"} & names
    assert ("nir" in names) == nir
    assert ("gps_time" in names) == gps
    rn, nr = np.asarray(las.return_number), np.asarray(las.number_of_returns)
    assert (1 <= rn).all() and (rn <= nr).all() and nr.max() <= 4
    assert set(np.unique(las.scan_direction_flag).tolist()) == {0, 1}
    assert (np.asarray(las.classification) == 1).all() and not np.asarray(las.synthetic).any()
    assert las.point_source_id.min() == 1
    assert np.abs(las.scan_angle_rank if fmt < 6 else las.scan_angle * 0.006).max() < 15
    if colour:
        assert np.ptp(las.red) > 0 and np.ptp(las.green) > 0
    if nir:
        assert np.ptp(las.nir) > 0
    assert written == summary and written["points"] == 700


@pytest.mark.parametrize("fmt", [1, 6, 8])
def test_extra_bytes(tmp_path: Path, fmt: int) -> None:
    path = tmp_path / "x.laz"
    generate(path, 3000, fmt=fmt, seed=2, extra_bytes=True)
    las, truth, _ = read(path)
    assert las["height"].dtype == np.float32 and las["label"].dtype == np.uint8
    np.testing.assert_array_equal(las["label"], truth["kind"])
    ground = truth["kind"] == 0
    assert np.abs(las["height"][ground]).max() < 0.5
    assert las["height"][truth["kind"] == 5].min() > 50


CRS_CASES = [
    pytest.param(7, "wkt", False, id="wkt"),
    pytest.param(6, "wkt", True, id="wkt-compound"),
    pytest.param(3, "wkt", False, id="wkt-on-format-3"),
    pytest.param(3, "geotiff", False, id="geotiff"),
    pytest.param(0, "geotiff", True, id="geotiff-vertical"),
]


@pytest.mark.parametrize(("fmt", "crs", "vertical"), CRS_CASES)
def test_spatial_reference(tmp_path: Path, fmt: int, crs: str, vertical: bool) -> None:
    path = tmp_path / "c.las"
    generate(path, 500, fmt=fmt, crs=crs, vertical=vertical, seed=4)
    las = laspy.read(path)
    projection = las.header.vlrs.get_by_id("LASF_Projection")
    if crs == "wkt":
        assert str(las.header.version) == "1.4" and las.header.global_encoding.wkt
        (record,) = projection
        parsed = pyproj.CRS.from_wkt(record.string)
        parts = parsed.sub_crs_list if vertical else [parsed]
        assert [part.to_json_dict()["id"]["code"] for part in parts] == \
            ([HORIZONTAL_EPSG, VERTICAL_EPSG] if vertical else [HORIZONTAL_EPSG])
        assert parts[0].is_projected and parsed.is_compound == vertical
    else:
        (record,) = projection
        keys = {key.id: key.value_offset for key in record.geo_keys}
        assert keys[3072] == HORIZONTAL_EPSG and keys[1024] == 1
        assert keys.get(4096) == (VERTICAL_EPSG if vertical else None)
        assert las.header.parse_crs().to_epsg() == HORIZONTAL_EPSG
        assert not las.header.global_encoding.wkt


def test_no_spatial_reference(tmp_path: Path) -> None:
    path = tmp_path / "n.las"
    generate(path, 100, fmt=6, crs="none")
    assert not laspy.read(path).header.vlrs.get_by_id("LASF_Projection")


@pytest.mark.parametrize("scale", [0.001, 0.01])
def test_coordinates_in_plane_ix(tmp_path: Path, scale: float) -> None:
    path = tmp_path / "s.laz"
    summary = generate(path, 2000, fmt=1, scale=scale)
    las = laspy.read(path)
    np.testing.assert_allclose(las.header.scales, [scale] * 3)
    side = summary["scene_side"]
    assert ORIGIN[0] <= las.x.min() and las.x.max() <= ORIGIN[0] + side
    assert ORIGIN[1] <= las.y.min() and las.y.max() <= ORIGIN[1] + side
    np.testing.assert_allclose(las.header.mins, [las.x.min(), las.y.min(), las.z.min()])


def test_truth_matches_the_points(cloud: tuple[laspy.LasData, np.ndarray, dict]) -> None:
    las, truth, summary = cloud
    assert len(truth) == len(las.points)
    counts = np.bincount(truth["kind"], minlength=len(KIND_NAMES))
    assert summary["counts"] == dict(zip(KIND_NAMES, counts.tolist()))
    assert (counts > 0).all(), summary["counts"]
    on_tree = np.isin(truth["kind"], [2, 3])
    assert (truth["tree"][on_tree] < summary["trees"]).all()
    assert (truth["tree"][~on_tree] == NO_TREE).all()
    assert len(np.unique(truth["tree"][on_tree])) > 10
    ground = las.z[truth["kind"] == 0]
    assert np.ptp(ground) > 3  # hills and ramps, not a flat plate
    assert las.z[truth["kind"] == 4].max() < ground.max() and las.z[truth["kind"] == 5].min() > ground.min() + 50
    # the points of one tree sit around one trunk, within a crown's reach
    tree = truth["tree"] == truth["tree"][on_tree][0]
    assert np.ptp(las.x[tree]) < 20 and np.ptp(las.y[tree]) < 12


def test_returns_and_flight_lines(cloud: tuple[laspy.LasData, np.ndarray, dict]) -> None:
    las, truth, _ = cloud
    rn, nr = np.asarray(las.return_number), np.asarray(las.number_of_returns)
    assert (1 <= rn).all() and (rn <= nr).all()
    assert set(np.unique(nr[truth["kind"] == 3]).tolist()) == {1, 2, 3, 4}
    assert (nr[truth["kind"] == 1] == 1).all()
    originals = truth["duplicate_of"] == NOT_DUPLICATE
    assert (np.diff(las.gps_time[originals]) >= 0).all()
    assert (np.asarray(las.classification) == 1).all()


def test_duplicates_repeat_xyz(cloud: tuple[laspy.LasData, np.ndarray, dict]) -> None:
    las, truth, summary = cloud
    copies = np.flatnonzero(truth["duplicate_of"] != NOT_DUPLICATE)
    source = truth["duplicate_of"][copies]
    assert len(copies) == summary["duplicates"] > 0
    assert (source < copies).all() and (truth["duplicate_of"][source] == NOT_DUPLICATE).all()
    for axis in ("X", "Y", "Z"):
        np.testing.assert_array_equal(las[axis][copies], las[axis][source])
    same = las.points.array[copies] == las.points.array[source]
    assert same.any() and not same.all()


def test_same_seed_same_bytes_whatever_the_chunk(tmp_path: Path) -> None:
    runs = [(tmp_path / f"{name}.laz", seed, chunk) for name, seed, chunk in
            [("a", 5, 51), ("b", 5, 2_000_000), ("c", 5, 4096), ("d", 6, 4096)]]
    for path, seed, chunk in runs:
        generate(path, 9_999, fmt=7, seed=seed, chunk_points=chunk)
    blobs = [(path.read_bytes(), truth_paths(path)[0].read_bytes()) for path, _, _ in runs]
    assert blobs[0] == blobs[1] == blobs[2]
    assert blobs[3][0] != blobs[0][0]
    assert laspy.read(runs[0][0]).header.point_count == 9_999


@pytest.mark.parametrize("points", [0, 1, 2, 51, 52])
def test_tiny_sizes(tmp_path: Path, points: int) -> None:
    path = tmp_path / "t.laz"
    generate(path, np.int64(points), fmt=6, chunk_points=51)
    las, truth, _ = read(path)
    assert las.header.point_count == len(las.points) == len(truth) == points
    if points:
        assert (np.asarray(las.return_number) <= np.asarray(las.number_of_returns)).all()


BAD_REQUESTS = [
    pytest.param("x.txt", {}, "must end in .las or .laz", id="suffix"),
    pytest.param("x.las", {"points": -1}, "points must be", id="negative-count"),
    pytest.param("x.las", {"points": 10.5}, "points must be", id="fractional-count"),
    pytest.param("x.las", {"seed": -2}, "seed must be", id="negative-seed"),
    pytest.param("x.las", {"fmt": 9}, "point format must be 0-8", id="format-9"),
    pytest.param("x.las", {"fmt": 7, "crs": "geotiff"}, "needs a WKT", id="geotiff-on-format-7"),
    pytest.param("x.las", {"crs": "esri"}, "crs must be one of", id="unknown-crs"),
    pytest.param("x.las", {"scale": 0.5}, "scale must be", id="scale"),
    pytest.param("x.las", {"chunk_points": 0}, "chunk_points must be", id="chunk"),
]


@pytest.mark.parametrize(("name", "options", "message"), BAD_REQUESTS)
def test_bad_requests(tmp_path: Path, name: str, options: dict, message: str) -> None:
    options = {"points": 10, **options}
    with pytest.raises(SynthCloudError, match=message):
        generate(tmp_path / name, **options)
    assert list(tmp_path.iterdir()) == []


def test_failure_midway_leaves_no_files(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    module = importlib.import_module("synthcloud.generate")  # the package re-exports a function by that name
    calls = []

    def disk_full(*args: object) -> laspy.PackedPointRecord:
        calls.append(1)
        if len(calls) == 3:
            raise OSError(28, "No space left on device")
        return to_record(*args)

    to_record = module.to_record
    monkeypatch.setattr(module, "to_record", disk_full)
    with pytest.raises(OSError):
        generate(tmp_path / "full.laz", 1000, chunk_points=100)
    assert list(tmp_path.iterdir()) == []


def test_command_line(tmp_path: Path) -> None:
    out = tmp_path / "cli.laz"
    done = subprocess.run([sys.executable, str(PACKAGE), str(out), "--points", "300", "--format", "3",
                           "--extra-bytes", "--vertical"], capture_output=True, text=True, check=True)
    summary = json.loads(done.stdout)
    assert summary["points"] == 300 and summary["crs"]["kind"] == "geotiff"
    assert laspy.read(out).header.point_count == 300
    failed = subprocess.run([sys.executable, str(PACKAGE), str(tmp_path / "x.laz"), "--points", "3",
                             "--format", "7", "--crs", "geotiff"], capture_output=True, text=True)
    assert failed.returncode == 1 and "WKT" in json.loads(failed.stdout)["error"]


@pytest.mark.slow
def test_millions_of_points_stream(tmp_path: Path) -> None:
    path = tmp_path / "big.laz"
    points = 3_000_017
    summary = generate(path, points, fmt=7, seed=9, extra_bytes=True, chunk_points=400_000)
    with laspy.open(path) as reader:
        assert reader.header.point_count == points
        for chunk in reader.chunk_iterator(1_000_000):
            assert (np.asarray(chunk.return_number) <= np.asarray(chunk.number_of_returns)).all()
    truth = np.load(truth_paths(path)[0], mmap_mode="r")
    assert len(truth) == points and sum(summary["counts"].values()) == points


def _peak_bytes(path: Path, points: int) -> int:
    tracemalloc.start()
    try:
        generate(path, points, fmt=8, extra_bytes=True)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.slow
def test_memory_does_not_grow_with_the_size(tmp_path: Path) -> None:
    small = _peak_bytes(tmp_path / "small.laz", 2_000_000)
    large = _peak_bytes(tmp_path / "large.laz", 8_000_000)
    assert large < 1.3 * small, (small, large)

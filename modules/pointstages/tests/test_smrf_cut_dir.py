"""filters.smrf's net cutting (`cut`) and its intermediate rasters (`dir`) on hand-made clouds."""
from __future__ import annotations

import os

import numpy as np
import pytest
import tifffile
from pyproj import CRS

import sample_data
from pointstages import Filter, StageError
from pointstages import _core as core
from pointstages._view import View
from pointstages.tests.samples import run
from pointstages.tests.test_ground_noise import GROUND, OTHER, block, field, outside, points

# A 40 m building (roof at 6 m, no ground under it) in a 100 m field: wider than twice the 5 m
# window, so the progressive opening alone keeps the middle of its roof.
TERRAIN = outside(field(100), 30, 30, 40)
ROOF = block(30, 30, 40, 6.0)


def roof_scene() -> np.ndarray:
    return points(np.r_[TERRAIN, ROOF])


@pytest.mark.parametrize("cut, roof_is_other", [(0.0, False), (10.0, False), (25.0, True)],
                         ids=["no cut", "cut narrower than the roof", "cut wider than the roof"])
def test_cut_removes_a_roof_wider_than_the_window(cut: float, roof_is_other: bool) -> None:
    cls = run(roof_scene(), Filter.smrf(window=5.0, cut=cut))["Classification"]
    terrain, roof = cls[:len(TERRAIN)], cls[len(TERRAIN):]
    if roof_is_other:
        assert np.all(terrain == GROUND) and np.all(roof == OTHER)
    else:
        assert np.any(roof == GROUND)  # the middle of the roof outlasts the openings


def test_cut_gives_the_same_classes_on_one_and_many_threads() -> None:
    rng = np.random.default_rng(5)
    n = 140_000
    x, y = rng.uniform(0, 400, n), rng.uniform(0, 400, n)
    z = 0.1 * x + np.sin(y / 15) + np.where((abs(x - 200) < 40) & (abs(y - 200) < 40), 8.0, 0.0)
    z[::97] -= 20  # low outliers, filled before the cut

    def call(threads: int) -> np.ndarray:
        return core.smrf_ground(x, y, z, cell=1.0, slope=0.15, window=10.0, threshold=0.5, scalar=1.25,
                                max_cells=1 << 25, threads=threads, cut=50.0)

    assert np.array_equal(call(1), call(4))


def test_dir_receives_the_rasters_as_geotiffs(tmp_path) -> None:
    stage = Filter.smrf(window=5.0, cut=25.0, dir=str(tmp_path))
    stage.prepare()
    srs = CRS.from_user_input("EPSG:6677+6695").to_wkt()
    stage.filter(View(roof_scene(), srs=srs), None)
    assert sorted(os.listdir(tmp_path)) == ["zilow.tif", "zimin.tif", "zinet.tif", "ziobj.tif", "zipro.tif"]
    with tifffile.TiffFile(tmp_path / "zimin.tif") as tif:
        tags = tif.pages[0].tags
        zimin = tif.asarray()
        keys = tif.geotiff_metadata
        assert tags[33550].value == (1.0, 1.0, 0.0)
        assert tags[33922].value == (0.0, 0.0, 0.0, 0.25, 100.25, 0.0)  # north-west corner of the grid
    assert zimin.shape == (100, 100) and zimin.dtype == np.float64
    assert zimin[99 - 50, 50] == 6.0 and zimin[0, 0] == 0.0  # row 0 is the north edge
    assert keys["ProjectedCSTypeGeoKey"] == 6677 and keys["VerticalCSTypeGeoKey"] == 6695
    net = tifffile.imread(tmp_path / "zinet.tif")
    assert np.all(net == 0.0)  # the roof is cut off the flat field
    assert tifffile.imread(tmp_path / "ziobj.tif").dtype == np.uint8


def test_dir_rasters_without_a_spatial_reference_or_a_cut(tmp_path) -> None:
    (tmp_path / "zinet.tif").write_bytes(b"older")
    run(roof_scene(), Filter.smrf(dir=str(tmp_path)))
    names = sorted(os.listdir(tmp_path))
    assert names == ["zilow.tif", "zimin.tif", "zinet.tif", "ziobj.tif", "zipro.tif"]  # no temporaries left
    assert (tmp_path / "zinet.tif").read_bytes() == b"older"  # no cut: not written
    with tifffile.TiffFile(tmp_path / "zipro.tif") as tif:
        keys = tif.geotiff_metadata
    assert keys["GTRasterTypeGeoKey"] == 1 and "ProjectedCSTypeGeoKey" not in keys


@pytest.mark.parametrize("kind", ["missing", "file", "link to a fifo", "link to nothing"])
def test_dir_that_is_not_a_folder_is_refused_before_any_work(tmp_path, kind: str) -> None:
    target = tmp_path / "target"
    if kind == "file":
        target.write_bytes(b"")
    elif kind == "link to a fifo":
        os.mkfifo(tmp_path / "fifo")
        target.symlink_to(tmp_path / "fifo")
    elif kind == "link to nothing":
        target.symlink_to(tmp_path / "nothing")
    with pytest.raises(StageError, match="filters.smrf.*'dir'.*not an existing folder"):
        run(roof_scene(), Filter.smrf(dir=str(target)))


def test_dir_through_a_link_to_a_folder_is_taken(tmp_path) -> None:
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    run(roof_scene(), Filter.smrf(dir=str(tmp_path / "link")))
    assert len(os.listdir(tmp_path / "real")) == 4


def test_negative_cut_is_refused() -> None:
    with pytest.raises(StageError, match="filters.smrf.*cut"):
        run(roof_scene(), Filter.smrf(cut=-1.0))


def _sample_srs() -> str:
    """The spatial reference of a sample LAS file, bound to WGS 84 by a datum shift (TOWGS84)."""
    from pointstages import Reader

    return Reader.las(filename=str(sample_data.path("las/1_4_w_evlr.laz"))).run_reader()[0].srs


@pytest.mark.parametrize("srs, expected", [
    (lambda: "", {}),
    (lambda: "EPSG:4326", {"GTModelTypeGeoKey": 2, "GeographicTypeGeoKey": 4326}),
    (lambda: "EPSG:6677+6695", {"GTModelTypeGeoKey": 1, "ProjectedCSTypeGeoKey": 6677, "VerticalCSTypeGeoKey": 6695}),
    pytest.param(_sample_srs, {"GTModelTypeGeoKey": 1, "ProjectedCSTypeGeoKey": 2903},
                 marks=sample_data.needs("las/1_4_w_evlr.laz")),
    (lambda: '+proj=tmerc +lat_0=36 +lon_0=139.8333 +k=0.9999 +ellps=GRS80 +units=m', {}),
], ids=["none", "geographic", "compound", "bound by a datum shift", "without a code"])
def test_rasters_carry_the_epsg_codes_of_the_points(tmp_path, srs, expected: dict) -> None:
    text = srs()
    stage = Filter.smrf(dir=str(tmp_path))
    stage.prepare()
    stage.filter(View(roof_scene(), srs=CRS.from_user_input(text).to_wkt() if text else ""), None)
    with tifffile.TiffFile(tmp_path / "zimin.tif") as tif:
        keys = {k: v for k, v in tif.geotiff_metadata.items() if k.endswith("GeoKey")}
    assert keys == {"GTRasterTypeGeoKey": 1, **expected}

"""Whole-file reading with its header facts, and the writer stage of each export format."""
from __future__ import annotations

import json
from pathlib import Path

import laspy
import numpy as np
import pytest

import sample_data
import tavrel
from pointstages import Pipeline, StageError
from tavrel import FORMATS, make_writer, read_with_meta
from tavrel._pdal_io import meta_from_metadata

META = {"srs": "", "scale": (0.001, 0.002, 0.01), "offset": (100.0, 200.0, -5.0)}


@pytest.mark.parametrize("path", sample_data.cases("las/simple.las", "las/autzen_trim.laz", "las/simple.copc.laz",
                                                   "las/test1_4.las"))
def test_read_with_meta_gives_points_and_header_facts(path: Path) -> None:
    arr, meta = read_with_meta(str(path))
    las = laspy.read(path)
    assert set(meta) == {"srs", "scale", "offset"}
    assert meta["scale"] == tuple(las.header.scales) and meta["offset"] == tuple(las.header.offsets)
    np.testing.assert_array_equal(arr["X"], las.x)
    np.testing.assert_array_equal(arr["Classification"], las.classification)
    assert ("Red" in arr.dtype.names) == ("red" in las.point_format.dimension_names)


@pytest.mark.parametrize("path, has_srs", [sample_data.case("las/simple.las", False), sample_data.case("las/autzen_trim.laz", True),
                                           sample_data.case("las/simple.copc.laz", True)])
def test_srs_is_wkt_or_empty(path: Path, has_srs: bool) -> None:
    _, meta = read_with_meta(str(path))
    assert bool(meta["srs"]) is has_srs
    if has_srs:
        assert meta["srs"].startswith(("PROJCS", "COMPD_CS"))


@pytest.mark.parametrize(
    "reader, expected",
    [
        ({"comp_spatialreference": "C", "spatialreference": "S", "srs": {"wkt": "W"}}, "C"),
        ({"comp_spatialreference": "", "spatialreference": "S", "srs": {"wkt": "W"}}, "S"),
        ({"srs": {"wkt": "W"}}, "W"),
        ({"srs": {}}, ""),
        ({}, ""),
    ],
)
def test_srs_source_order(reader: dict, expected: str) -> None:
    assert meta_from_metadata({"metadata": {"readers.las": reader}})["srs"] == expected


@pytest.mark.parametrize("doc", [{}, {"metadata": {}}, {"metadata": {"readers.las": {}}}, {"metadata": {"readers.las": {"scale_x": 0.5}}}])
def test_defaults_and_json_text_agree(doc: dict) -> None:
    meta = meta_from_metadata(doc)
    assert meta == meta_from_metadata(json.dumps(doc))
    assert meta["scale"][1:] == (0.01, 0.01) and meta["offset"] == (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "fmt, rgb, stage, options",
    [
        ("las", False, "writers.las", {"minor_version": 4, "dataformat_id": 6, "compression": "none"}),
        ("laz", True, "writers.las", {"minor_version": 4, "dataformat_id": 7, "compression": "laszip"}),
    ],
)
def test_las_family_writer_options(fmt: str, rgb: bool, stage: str, options: dict) -> None:
    w = make_writer("o." + fmt, META, fmt, rgb)
    assert w.type == stage
    assert w.given == {"filename": "o." + fmt, "scale_x": 0.001, "scale_y": 0.002, "scale_z": 0.01,
                       "offset_x": 100.0, "offset_y": 200.0, "offset_z": -5.0, **options}


def test_copc_writer_options() -> None:
    pytest.importorskip("pointstages.writers.copc")
    w = make_writer("o.copc.laz", dict(META, srs="EPSG:6677"))
    assert w.type == "writers.copc"
    assert w.given["threads"] == tavrel.copc_threads() and w.given["a_srs"] == "EPSG:6677"
    assert not {"minor_version", "dataformat_id", "compression"} & w.given.keys()


@pytest.mark.parametrize("meta", [{}, META])
def test_e57_writer_reads_no_meta(meta: dict) -> None:
    w = make_writer("o.e57", meta, "e57")
    assert w.type == "writers.e57" and w.given == {"filename": "o.e57"}


def test_unknown_format_and_incomplete_meta() -> None:
    with pytest.raises(ValueError, match="^未知の出力形式: LAS$"):
        make_writer("o", META, "LAS")
    with pytest.raises(KeyError):
        make_writer("o", {"srs": ""}, "las")
    assert FORMATS == ("copc", "las", "laz", "e57")


@sample_data.needs("las/autzen_trim.laz")
@pytest.mark.parametrize("fmt", ["las", "laz"])
def test_export_round_trip_keeps_points_scale_and_srs(tmp_path: Path, fmt: str) -> None:
    arr, meta = read_with_meta(str(sample_data.path("las/autzen_trim.laz")))
    out = tmp_path / f"out.{fmt}"
    keep = arr[arr["Classification"] != 1]
    (Pipeline(arrays=[keep]) | make_writer(str(out), meta, fmt, "Red" in arr.dtype.names)).execute()
    back, back_meta = read_with_meta(str(out))
    assert back_meta == meta
    for dim in ("X", "Y", "Z", "Intensity", "Classification", "Red", "GpsTime"):
        np.testing.assert_array_equal(back[dim], keep[dim], err_msg=dim)
    assert laspy.read(out).header.point_format.id == 7


def test_missing_file_is_a_stage_error(tmp_path: Path) -> None:
    with pytest.raises(StageError, match="^readers.las: "):
        read_with_meta(str(tmp_path / "missing.las"))

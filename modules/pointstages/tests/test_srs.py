"""Spatial references from WKT records and GeoTIFF keys, in quickinfo and metadata, and the
faux reader's resolution of EPSG texts."""
from __future__ import annotations

import struct
from pathlib import Path

import laspy
import numpy as np
import pytest
from laspy.vlrs.known import WktCoordinateSystemVlr
from pyproj import CRS, Transformer

import sample_data
from pointstages import Pipeline, Reader, StageError

US_FT: float = 1200.0 / 3937.0


def geokeys(keys: dict[int, int | float]) -> list[laspy.VLR]:
    """GeoKeyDirectory (+ GeoDoubleParams) records: ints inline, floats in the double record."""
    entries, doubles = [], []
    for key, value in sorted(keys.items()):
        if isinstance(value, float):
            entries.append((key, 34736, 1, len(doubles)))
            doubles.append(value)
        else:
            entries.append((key, 0, 1, value))
    directory = struct.pack("<4H", 1, 1, 0, len(entries)) + b"".join(struct.pack("<4H", *e) for e in entries)
    vlrs = [laspy.VLR("LASF_Projection", 34735, "", directory)]
    if doubles:
        vlrs.append(laspy.VLR("LASF_Projection", 34736, "", struct.pack(f"<{len(doubles)}d", *doubles)))
    return vlrs


def las_file(path: Path, vlrs: list[laspy.VLR], wkt_bit: bool = False) -> Path:
    header = laspy.LasHeader(version="1.4" if wkt_bit else "1.2", point_format=6 if wkt_bit else 1)
    header.scales = np.array([0.01, 0.01, 0.01])
    header.offsets = np.array([0.0, 0.0, 0.0])
    header.vlrs.extend(vlrs)
    if wkt_bit:
        header.global_encoding.wkt = True
    las = laspy.LasData(header)
    las.x, las.y, las.z = np.array([10.0, 20.0]), np.array([30.0, 45.5]), np.array([1.0, 2.0])
    las.write(path)
    return path


CASES = {
    # name: (VLRs, WKT bit, horizontal unit, geographic, has vertical, proj4 piece)
    "wkt": ([WktCoordinateSystemVlr(CRS.from_epsg(6677).to_wkt("WKT1_GDAL"))], True, "metre", False, False, "+proj=tmerc"),
    "epsg_vertical": (geokeys({1024: 1, 3072: 6677, 4096: 6695}), False, "metre", False, True, "+vunits=m"),
    "geographic": (geokeys({1024: 2, 2048: 4326}), False, "degree", True, False, "+proj=longlat"),
    "user_tm_us_feet": (geokeys({1024: 1, 2048: 4326, 3072: 32767, 3075: 1, 3076: 9003, 3080: 141.0, 3081: 0.0,
                                 3082: 500000.0 / US_FT, 3083: 0.0, 3092: 0.9996}),
                        False, "US survey foot", False, False, "+units=us-ft"),
    "epsg_us_feet": (geokeys({1024: 1, 3072: 2227}), False, "US survey foot", False, False, "+units=us-ft"),
    "epsg_foot": (geokeys({1024: 1, 3072: 2994}), False, "foot", False, False, "+units=ft"),
    "none": ([], False, "", False, False, ""),
}


@pytest.mark.parametrize("case", CASES)
def test_quickinfo_and_metadata_srs(tmp_path: Path, case: str) -> None:
    vlrs, wkt_bit, unit, geographic, vertical, proj4 = CASES[case]
    path = las_file(tmp_path / f"{case}.las", vlrs, wkt_bit)
    info = Reader(str(path)).pipeline().quickinfo["readers.las"]
    assert info["num_points"] == 2
    assert info["bounds"] == pytest.approx({"minx": 10, "maxx": 20, "miny": 30, "maxy": 45.5, "minz": 1, "maxz": 2})
    srs = info["srs"]
    if case == "none":
        assert srs == {}
    else:
        assert srs["units"]["horizontal"] == unit
        assert srs["isgeographic"] is geographic
        assert proj4 in srs["proj4"]
        assert ("AUTHORITY" in srs["vertical"]) is vertical
        assert srs["compoundwkt"].startswith("COMPD_CS" if vertical else ("GEOGCS" if geographic else "PROJCS"))
        assert srs["horizontal"].startswith("GEOGCS" if geographic else "PROJCS")
    p = Reader(str(path)).pipeline()
    p.execute()
    meta = p.metadata["metadata"]["readers.las"]
    assert meta["comp_spatialreference"] == meta["spatialreference"] == srs.get("compoundwkt", "")


def test_user_defined_transverse_mercator_in_us_feet_places_points_like_utm(tmp_path: Path) -> None:
    path = las_file(tmp_path / "tm.las", CASES["user_tm_us_feet"][0])
    info = Reader(str(path)).pipeline().quickinfo["readers.las"]
    ours = Transformer.from_crs("EPSG:4326", CRS.from_wkt(info["srs"]["wkt"]), always_xy=True)
    utm = Transformer.from_crs("EPSG:4326", "+proj=utm +zone=54 +datum=WGS84 +units=us-ft", always_xy=True)
    for lon, lat in ((141.0, 0.0), (139.7, 35.6), (142.9, 43.0)):
        assert ours.transform(lon, lat) == pytest.approx(utm.transform(lon, lat), abs=1e-3)


# User-defined transverse Mercator keys, on an ellipsoid given by the keys below.
TM_KEYS: dict[int, int | float] = {1024: 1, 2048: 32767, 2050: 32767, 3072: 32767, 3075: 1, 3076: 9001,
                                   3080: 141.0, 3081: 0.0, 3082: 500000.0, 3083: 0.0, 3092: 0.9996}
ELLIPSOID_CASES = {
    # name: (keys beside TM_KEYS, None dropping one, semi-major axis, inverse flattening)
    "grs80_by_axis_and_flattening": ({2056: 32767, 2057: 6378137.0, 2059: 298.257222101}, 6378137.0, 298.257222101),
    "bessel_by_axes": ({2056: 32767, 2057: 6377397.155, 2058: 6356078.962818}, 6377397.155, 299.1528128),
    "axis_in_feet": ({2052: 9002, 2056: 32767, 2057: 6378137.0 / 0.3048, 2059: 298.257222101}, 6378137.0, 298.257222101),
    "epsg_code_international_1924": ({2056: 7022}, 6378388.0, 297.0),
    "geographic_user_defined": ({1024: 2, 3072: None, 2057: 6378137.0, 2059: 298.257222101}, 6378137.0, 298.257222101),
}


@pytest.mark.parametrize("case", ELLIPSOID_CASES)
def test_user_defined_ellipsoid_is_kept(tmp_path: Path, case: str) -> None:
    extra, a, rf = ELLIPSOID_CASES[case]
    keys = {k: v for k, v in {**TM_KEYS, **extra}.items() if v is not None}
    path = las_file(tmp_path / "e.las", geokeys(keys))
    crs = CRS.from_wkt(Reader(str(path)).pipeline().quickinfo["readers.las"]["srs"]["wkt"])
    assert crs.ellipsoid.semi_major_metre == pytest.approx(a, abs=1e-3)
    assert crs.ellipsoid.inverse_flattening == pytest.approx(rf, abs=1e-8)
    assert crs.is_geographic is (case == "geographic_user_defined")


@pytest.mark.parametrize(
    "path, piece",
    [
        sample_data.case("las/file_with_both_wkt_and_geotiff_vlrs.las", "NAD83_2011"),  # WKT bit: the WKT record wins
        sample_data.case("las/autzen_trim.laz", "+proj=lcc"),                            # user-defined Lambert in feet
        sample_data.case("las/simple1_4.las", "+proj=longlat"),                          # no WKT bit: GeoTIFF keys
    ],
)
def test_sample_spatial_references(path: Path, piece: str) -> None:
    srs = Reader(str(path)).pipeline().quickinfo["readers.las"]["srs"]
    assert piece in srs["wkt"] + srs["proj4"]


@pytest.mark.parametrize(
    "spec, vertical",
    [("EPSG:6677+6695", True), ("EPSG:6677", False), ("EPSG:32654+5773", True)],
)
def test_faux_resolves_epsg_texts(spec: str, vertical: bool) -> None:
    stage = {"type": "readers.faux", "count": 1, "mode": "constant", "bounds": "([0,1],[0,1],[0,1])", "spatialreference": spec}
    p = Pipeline({"pipeline": [stage]})
    assert p.execute() == 1
    srs = p.metadata["metadata"]["readers.faux"]["srs"]
    horizontal_code = spec.split(":")[1].split("+")[0]
    assert f'AUTHORITY["EPSG","{horizontal_code}"]' in srs["horizontal"]
    assert srs["compoundwkt"].startswith("COMPD_CS") is vertical
    assert ("+vunits=m" in srs["proj4"]) is vertical
    assert srs["proj4"].startswith("+proj=")


def test_faux_refuses_an_unknown_code() -> None:
    with pytest.raises(StageError, match="^readers.faux: Could not import coordinate system 'EPSG:1'"):
        Reader.faux(count=1, spatialreference="EPSG:1").pipeline().execute()


@pytest.mark.parametrize("mode", ["constant", "ramp", "random"])
def test_faux_modes_stay_in_bounds(mode: str) -> None:
    p = Reader.faux(count=5, mode=mode, bounds="([1,2],[3,4],[5,6])").pipeline()
    assert p.execute() == 5
    a = p.arrays[0]
    assert ((a["X"] >= 1) & (a["X"] <= 2) & (a["Z"] >= 5) & (a["Z"] <= 6)).all()
    if mode == "ramp":
        assert a["X"][0] == 1 and a["X"][-1] == 2
    if mode == "constant":
        assert (a["Y"] == 3).all()


def test_override_srs_replaces_the_files(tmp_path: Path) -> None:
    path = las_file(tmp_path / "none.las", [])
    p = Reader.las(filename=str(path), override_srs="EPSG:6677").pipeline()
    p.execute()
    assert 'AUTHORITY["EPSG","6677"]' in p.metadata["metadata"]["readers.las"]["spatialreference"]

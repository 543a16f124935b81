"""E57 inputs streamed into the build's LAS file: a step that keeps the scans' points apart, the
same bytes as the stage layer's whole-view route (readers.e57 | writers.las at that step,
offsets at the data) whatever the chunk size, and the same COPC file; a damaged scan ends in
the build's message."""
from __future__ import annotations

import dataclasses
from pathlib import Path

import laspy
import numpy as np
import pytest

import brandel
import sample_data
from pointstages import Reader, Writer
from pointstages.e57 import scan as e57_scan
from pointstages.e57.scan import write_scan
from pointstages.tests.e57_pages import with_xml

N = 5000
# Not a divisor of N, nor of the valid points: chunks end anywhere.
CHUNK = 997


def posed_colour_scan(path: Path) -> None:
    rng = np.random.default_rng(3)
    write_scan(str(path), {
        "cartesianX": rng.uniform(-50, 50, N) + 500000.0, "cartesianY": rng.uniform(-50, 50, N) + 4000000.0,
        "cartesianZ": rng.uniform(0, 30, N), "intensity": rng.integers(0, 4096, N),
        "colorRed": rng.integers(0, 256, N), "colorGreen": rng.integers(0, 256, N), "colorBlue": rng.integers(0, 256, N),
        "cartesianInvalidState": (rng.random(N) < 0.1).astype(np.int64)},
        limits={"intensity": (0, 4095), "colorRed": (0, 255), "colorGreen": (0, 255), "colorBlue": (0, 255)},
        translation=(12.5, -3.25, 100.0), rotation=(0.9238795, 0.0, 0.0, 0.3826834))


def spherical_scan(path: Path) -> None:
    """Intensity without stated limits: rescaled from the data's own range."""
    rng = np.random.default_rng(4)
    write_scan(str(path), {"sphericalRange": rng.uniform(1, 80, N), "sphericalAzimuth": rng.uniform(-3, 3, N),
                           "sphericalElevation": rng.uniform(-1, 1, N), "intensity": rng.integers(-7, 900, N)},
               translation=(100.0, 200.0, 5.0))


def whole_view_las(src: Path, out: Path, step: float) -> Path:
    """The route the build took before streaming: every scan in memory, then writers.las."""
    reader = Reader(str(src))
    colour = "red" in next(v for v in reader.pipeline().quickinfo.values() if v)["dimensions"].lower()
    (reader | Writer.las(filename=str(out), dataformat_id=3 if colour else 1, scale_x=step, scale_y=step,
                         scale_z=step, offset_x="auto", offset_y="auto", offset_z="auto")).execute()
    return out


@pytest.mark.parametrize("make", [posed_colour_scan, spherical_scan], ids=["posed-colour", "spherical"])
def test_streamed_las_and_copc_match_the_whole_view_route(tmp_path: Path, make, monkeypatch) -> None:
    src = tmp_path / "scan.e57"
    make(src)
    monkeypatch.setattr(e57_scan, "CHUNK_POINTS", CHUNK)
    parts = [part for _, part in e57_scan.scan_parts(str(src))]
    assert len(parts) == -(-N // CHUNK)
    streamed = Path(brandel._ensure_las(str(src), str(tmp_path / "in"), 0))
    before = whole_view_las(src, tmp_path / "before.las", laspy.open(str(streamed)).header.scales[0])
    assert streamed.read_bytes() == before.read_bytes()
    copcs = []
    for name, las in (("before", before), ("streamed", streamed)):
        out = tmp_path / f"{name}.copc.laz"
        brandel.build_from_las_tiled(str(las), str(out), str(tmp_path / f"work-{name}"))
        copcs.append(out.read_bytes())
    assert copcs[0] == copcs[1]


def xyz_scan(xyz: np.ndarray, translation: tuple[float, float, float] | None = None,
             rotation: tuple[float, float, float, float] = (1.0, 0.0, 0.0, 0.0)):
    return lambda path: write_scan(str(path), {"cartesianX": xyz[:, 0], "cartesianY": xyz[:, 1],
                                               "cartesianZ": xyz[:, 2]}, translation=translation, rotation=rotation)


_rng = np.random.default_rng(7)
# A 15 cm object scanned densely, in doubles: millimetres merged a twentieth of its points.
_SMALL = _rng.uniform(0.0, 0.15, (30000, 3))
STEP_CASES = {
    "millimetres lose nothing": (xyz_scan(np.round(_rng.uniform(0, 50, (2000, 3)), 3) + [500000.0, 4e6, 0.0]), 0.001),
    "tenths of a millimetre": (xyz_scan(np.round(_rng.uniform(0, 50, (2000, 3)), 4)), 0.0001),
    "doubles, 15 cm": (xyz_scan(_SMALL), 0.000001),
    "rotated by a pose": (xyz_scan(np.round(_rng.uniform(0, 50, (2000, 3)), 3), (10.0, 0.0, 0.0),
                                   (0.9238795, 0.0, 0.0, 0.3826834)), 0.000001),
    # 3 km do not fit micrometres in 32 bits; 10 micrometres do.
    "doubles, 3 km": (xyz_scan(np.vstack([_SMALL, [[3000.0, 0.0, 0.0]]])), 0.00001),
    "scaled integers of a micrometre": pytest.param(
        lambda p: p.write_bytes(sample_data.path("e57/pumpAVisualReferenceImage.e57").read_bytes()), 0.000001,
        marks=sample_data.needs("e57/pumpAVisualReferenceImage.e57")),
}


@pytest.mark.parametrize("make, step", STEP_CASES.values(), ids=STEP_CASES.keys())
def test_the_step_keeps_apart_what_the_scans_hold_apart(tmp_path: Path, make, step) -> None:
    src = tmp_path / "scan.e57"
    make(src)
    converted = brandel._ensure_las(str(src), str(tmp_path / "in"), 2)
    assert Path(converted) == tmp_path / "in" / "in2.las"
    las = laspy.read(converted)
    assert tuple(las.header.scales) == (step,) * 3
    view = Reader(str(src)).pipeline()
    view.execute()
    source = np.column_stack([view.arrays[0][k] for k in "XYZ"])
    stored = np.column_stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)])
    assert np.abs(stored - source).max() <= step / 2 * (1 + 1e-6)
    assert len(np.unique(stored, axis=0)) == len(np.unique(source, axis=0))
    # The import check's survey of the scans states the file the build makes of them.
    surveyed = brandel.point_facts(str(src), "scan.e57")
    assert surveyed == dataclasses.replace(brandel.header_facts(converted, "scan.e57"), surveyed=True)


def test_a_scan_that_cannot_be_stored_at_millimetres_is_refused(tmp_path: Path) -> None:
    src = tmp_path / "far.e57"
    write_scan(str(src), {"cartesianX": np.array([0.0, 3e6]), "cartesianY": np.zeros(2), "cartesianZ": np.zeros(2)})
    with pytest.raises(brandel.BrandelError, match="^far.e57: X 座標の広がりが LAS の 32 ビット整数に収まりません（0.001 刻み）。$"):
        brandel._ensure_las(str(src), str(tmp_path / "in"), 0)


@pytest.mark.parametrize("damage, message", [
    (lambda d: with_xml(d, b'recordCount="1000"', b'recordCount="999999999999999"'),
     "scan 0 states 999999999999999 points, more than the file can hold"),
    (lambda d: with_xml(d, b'recordCount="1000"', b'recordCount="1001"'), ""),
    (lambda d: d[: len(d) // 2], ""),
], ids=["count-absurd", "count-above-data", "cut"])
def test_a_damaged_scan_ends_in_the_builds_message_and_leaves_no_spill(tmp_path: Path, damage, message) -> None:
    good = tmp_path / "good.e57"
    write_scan(str(good), {"cartesianX": np.arange(1000, dtype=np.float64), "cartesianY": np.zeros(1000),
                           "cartesianZ": np.ones(1000)})
    bad = tmp_path / "bad.e57"
    bad.write_bytes(damage(good.read_bytes()))
    with pytest.raises(brandel.BrandelError, match="^bad.e57: ファイルが壊れているか途中で切れています（点データを読めません）。$") as e:
        brandel._ensure_las(str(bad), str(tmp_path / "in"), 0)
    assert message in str(e.value.__cause__)
    assert not list((tmp_path / "in").glob("*.spill"))

"""The LAS/LAZ route on inputs other than the project's COPC file: 5-bit classes of point
formats 0-5, the coordinate-reference records carried, and overlays against empty headers."""
from __future__ import annotations

import json
from pathlib import Path

import laspy
import numpy as np
import pytest
import tavrel

from dastrel import _build_out_header
from dastrel.tests.exports import export, leftovers
from dastrel.tests.projects import write_job

EARLIER = b"earlier"


def las_file(path: Path, point_format: int, n: int, vlrs: list | None = None, global_encoding: int = 0) -> Path:
    header = laspy.LasHeader(version="1.4" if point_format >= 6 else "1.2", point_format=point_format)
    header.scales = np.array([0.001, 0.001, 0.001])
    header.offsets = np.array([500000.0, 4000000.0, 0.0])
    header.global_encoding.value = global_encoding
    for v in vlrs or []:
        header.vlrs.append(v)
    las = laspy.LasData(header)
    rng = np.random.default_rng(3)
    las.X = rng.integers(0, 100000, n)
    las.Y = rng.integers(0, 100000, n)
    las.Z = rng.integers(0, 1000, n)
    las.classification = np.arange(n) % 3 + 1
    las.write(path)
    return path


def upper_half_to(target: int) -> list:
    """Points in the upper half of the cloud get `target` (a clip box around the origin)."""
    clip = [1 / 200, 0, 0, 0, 0, 1 / 50, 0, 0, 0, 0, 1 / 2000, 0, 0, -1.5, 0, 1]  # y in [50, 100] m above the origin
    return [{"targetClass": target, "ops": [{"op": "all", "clip": clip}]}]


# (target class, keep deleted, error or None)
SHORT_CASES = [
    (40, False, "エクスポート失敗: 点形式 1 には分類コード 0〜31 しか保存できません（書き出す点に分類 40 があります）"),
    (64, True, "エクスポート失敗: 点形式 1 には分類コード 0〜31 しか保存できません（書き出す点に分類 64 があります）"),
    (64, False, None),
    (31, False, None),
]


@pytest.mark.parametrize("fmt", ["las", "laz"])
@pytest.mark.parametrize("target, keep, error", SHORT_CASES, ids=["40", "64-kept", "64-dropped", "31"])
def test_classes_above_31_never_truncated_in_formats_0_to_5(tmp_path: Path, fmt, target, keep, error) -> None:
    src = las_file(tmp_path / "in.las", 1, 1000)
    origin = [500050.0, 4000000.0, 0.0]
    job = write_job(tmp_path / "j.json", upper_half_to(target), None, origin=origin)
    out = tmp_path / f"o.{fmt}"
    out.write_bytes(EARLIER)
    result = export(src, out, job, fmt, *(["--keep-deleted"] if keep else []))
    assert result["ok"] or error, result
    assert leftovers(tmp_path) == []
    if error:
        assert result == {"ok": False, "error": error}
        assert out.read_bytes() == EARLIER
        return
    back = laspy.read(out)
    orig = laspy.read(src)
    want = np.array(orig.classification, dtype=np.uint8)
    tavrel._replay_numpy(orig.x, orig.y, orig.z, np.asarray(orig.intensity, float), want, origin, upper_half_to(target), None)
    kept = want != 64
    assert 0 < kept.sum() < len(want) or target != 64
    assert result["ok"] and result["kept"] == int(kept.sum()) == len(back.points)
    np.testing.assert_array_equal(np.asarray(back.classification), want[kept])
    np.testing.assert_array_equal(np.asarray(back.X), np.asarray(orig.X)[kept])


@pytest.mark.parametrize("fmt", ["las", "laz"])
def test_overlay_against_a_header_of_no_points_is_refused(tmp_path: Path, fmt: str) -> None:
    src = las_file(tmp_path / "empty.las", 6, 0)
    overlay = tmp_path / "o.ovl"
    tavrel.write_overlay(str(overlay), 3, "t", {}, {}, [], np.ones(3, np.uint8))
    job = write_job(tmp_path / "j.json", [], None)
    result = export(src, tmp_path / f"o.{fmt}", job, fmt, "--overlay-in", overlay)
    assert result == {"ok": False, "error": "エクスポート失敗: オーバーレイの点数が入力と不一致: overlay=3 input=0"}


def wkt_vlr() -> laspy.VLR:
    return laspy.vlrs.known.WktCoordinateSystemVlr('PROJCS["x"]')


def geokeys() -> laspy.VLR:
    vlr = laspy.vlrs.known.GeoKeyDirectoryVlr()
    vlr.geo_keys_header.number_of_keys = 0
    return vlr


@pytest.mark.parametrize("vlrs, encoding, want_ids, want_wkt", [
    ([wkt_vlr(), laspy.VLR("copc", 1, "", b"x" * 4), laspy.VLR("LASzip encoded", 22204, "", b"")], 0, [2112], True),
    ([geokeys(), laspy.VLR("other", 7, "", b"abc")], 16, [34735], False),
    ([laspy.VLR("lasf_projection", 2112, "", b"x\0")], 0, [], False),
], ids=["wkt-kept-copc-and-laz-dropped", "geokeys-clear-wkt-bit", "user-id-case-matters"])
def test_out_header_carries_only_crs_records(vlrs: list, encoding: int, want_ids: list, want_wkt: bool) -> None:
    header = laspy.LasHeader(version="1.4", point_format=6)
    header.global_encoding.value = encoding
    for v in vlrs:
        header.vlrs.append(v)
    out = _build_out_header(laspy, header)
    assert [v.record_id for v in out.vlrs] == want_ids
    assert out.global_encoding.wkt is want_wkt


# (factor the file's colours carry, factor the E57 is read back with): 8-bit colours come
# back widened by 257 whichever way the file widened them, 16-bit ones as they were.
@pytest.mark.parametrize("widen, read_as", [(257, 257), (256, 257), (1, 1)], ids=["8-bit", "shifted-8-bit", "16-bit"])
def test_e57_colours_keep_every_bit_in_small_chunks(tmp_path: Path, widen: int, read_as: int) -> None:
    from pointstages import Reader

    src = tmp_path / "c.las"
    las_file(src, 7, 1000)
    las = laspy.read(src)
    rng = np.random.default_rng(5)
    for dim in ("red", "green", "blue"):
        setattr(las, dim, rng.integers(0, 256, 1000) * widen)
    las.write(src)
    out = tmp_path / "c.e57"
    job = write_job(tmp_path / "j.json", [], None)
    assert export(src, out, job, "e57", env={"LV_CHUNK": "97"})["kept"] == 1000
    back = Reader(str(out)).pipeline()
    back.execute()
    arr = back.arrays[0]
    for dim in ("Red", "Green", "Blue"):
        np.testing.assert_array_equal(arr[dim], np.asarray(getattr(las, dim.lower())) // widen * read_as)
    np.testing.assert_array_equal(arr["X"], np.asarray(las.x))
    np.testing.assert_array_equal(arr["Intensity"], np.asarray(las.intensity))

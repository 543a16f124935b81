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
    (40, False, "エクスポート失敗: 「in.las」をエクスポートできません。点形式 1 には分類コード 0〜31 しか保存できません（書き出す点に分類 40 があります）"),
    (64, True, "エクスポート失敗: 「in.las」をエクスポートできません。点形式 1 には分類コード 0〜31 しか保存できません（書き出す点に分類 64 があります）"),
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
    assert result == {"ok": False, "error": "エクスポート失敗: 「o.ovl」（分類の結果）を使えません（この点群のものではありません）。"
                                            "分類の処理をやり直してください"}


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


def _widened(factor: int, zeros: int = 0, wide_at: int | None = None):
    """Colours of 1000 points: 8-bit ones times `factor`, the first `zeros` black, and a 16-bit
    value (not a multiple of 256 or 257) at point `wide_at`."""
    def colours(rng: np.random.Generator) -> np.ndarray:
        c = rng.integers(1, 256, 1000) * factor
        c[:zeros] = 0
        if wide_at is not None:
            c[wide_at] = 1000
        return c
    return colours


# (the file's colours, the point dropped as deleted or None, what the E57 gives back as a
# function of the colours): 8-bit colours come back widened by 257 whichever way the file
# widened them, 16-bit ones as they were. The colours decide the limits whether or not
# their points are written, and in small chunks a colour that breaks the 8-bit reading may
# come late, after chunks of black (which divide alike by 256 and 257).
@pytest.mark.parametrize("colours, dropped, back", [
    (_widened(257), None, lambda c: c),
    (_widened(256), None, lambda c: c // 256 * 257),
    (_widened(1), None, lambda c: c),
    (_widened(256, zeros=500), None, lambda c: c // 256 * 257),
    (_widened(256, wide_at=990), None, lambda c: c),
    (_widened(256, wide_at=990), 990, lambda c: c),
], ids=["8-bit", "shifted-8-bit", "16-bit", "black-first", "16-bit-at-the-end", "16-bit-only-in-a-dropped-point"])
def test_e57_colours_keep_every_bit_in_small_chunks(tmp_path: Path, colours, dropped: int | None, back) -> None:
    from pointstages import Reader

    src = tmp_path / "c.las"
    las_file(src, 7, 1000)
    las = laspy.read(src)
    rng = np.random.default_rng(5)
    for dim in ("red", "green", "blue"):
        setattr(las, dim, colours(rng))
    if dropped is not None:
        las.classification[dropped] = 64
    las.write(src)
    out = tmp_path / "c.e57"
    job = write_job(tmp_path / "j.json", [], None)
    kept = np.ones(1000, bool)
    if dropped is not None:
        kept[dropped] = False
    assert export(src, out, job, "e57", env={"LV_CHUNK": "97"})["kept"] == kept.sum()
    back_file = Reader(str(out)).pipeline()
    back_file.execute()
    arr = back_file.arrays[0]
    for dim in ("Red", "Green", "Blue"):
        np.testing.assert_array_equal(arr[dim], back(np.asarray(getattr(las, dim.lower()), dtype=np.int64))[kept])
    np.testing.assert_array_equal(arr["X"], np.asarray(las.x)[kept])
    np.testing.assert_array_equal(arr["Intensity"], np.asarray(las.intensity)[kept])


@pytest.mark.parametrize("compress", [False, True], ids=["las", "laz"])
@pytest.mark.parametrize("point_format, extra", [(1, False), (3, True), (6, False), (7, True), (8, False)],
                         ids=["format-1", "format-3-extra-bytes", "format-6", "format-7-extra-bytes", "format-8"])
def test_raw_records_write_the_file_laspy_writes(tmp_path: Path, point_format: int, extra: bool, compress: bool) -> None:
    """Records handed to laspy's point writer raw, with the header's figures kept by the route
    itself, give the bytes laspy's own write_points gives: bounds, GPS time range, counts by
    return (returns 0 and beyond 7 too) and extra-bytes ranges."""
    from dastrel._las_records import kept_records, write_records

    fmt = laspy.PointFormat(point_format)
    if extra:
        fmt.add_extra_dimension(laspy.ExtraBytesParams("height", "f4"))
    rng = np.random.default_rng(point_format)
    records = np.frombuffer(rng.integers(0, 256, (5000, fmt.size), dtype=np.uint8).tobytes(), dtype=fmt.dtype()).copy()
    if "gps_time" in records.dtype.names:
        records["gps_time"] = rng.uniform(-1e6, 1e6, len(records))
    if extra:
        records["height"] = rng.uniform(-50, 50, len(records)).astype("f4")
    keep = rng.random(len(records)) < 0.9
    written = {}
    for how in ("laspy", "raw"):
        header = laspy.LasHeader(version="1.4", point_format=fmt)
        header.scales = np.array([0.01, -0.001, 0.1])
        header.offsets = np.array([1000.0, -20.0, 5.0])
        path = tmp_path / f"{how}.la{'z' if compress else 's'}"
        with open(path, "wb") as f, laspy.LasWriter(f, header, do_compress=compress) as writer:
            for part in np.array_split(np.arange(len(records)), 3):
                chunk = laspy.ScaleAwarePointRecord(records[part].copy(), fmt, header.scales, header.offsets)
                if how == "laspy":
                    writer.write_points(chunk[keep[part]])
                else:
                    write_records(writer, kept_records(chunk.array, keep[part]))
        written[how] = path.read_bytes()
    assert written["raw"] == written["laspy"]

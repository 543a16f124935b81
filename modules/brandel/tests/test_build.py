"""The tiled and single-pass builds on generated clouds: the octree invariants a COPC reader
relies on, the same file whatever the thread count or the open-file bound, and the record
conversion's faults (range, scan angle)."""
from __future__ import annotations

import os
import signal
import struct
from collections.abc import Callable
from pathlib import Path

import laspy
import lazrs
import numpy as np
import pytest

import brandel
import heskin
import sample_data
from brandel import _build, _tiles
from synthcloud import generate

GRID, MAX_NODE, TARGET = 16, 400, 1500


@pytest.fixture(scope="module")
def clouds(tmp_path_factory) -> tuple[Path, Path]:
    folder = tmp_path_factory.mktemp("clouds")
    a, b = folder / "a.laz", folder / "b.las"
    generate(a, 12000, fmt=7, seed=1)
    generate(b, 6000, fmt=1, seed=2, crs="none")
    return a, b


def build(src, dst: Path, workdir: Path, **kw) -> dict:
    return brandel.build_from_las_tiled([str(s) for s in src] if isinstance(src, list) else str(src), str(dst),
                                        str(workdir), grid=GRID, max_node=MAX_NODE, target_tile_points=TARGET, **kw)


def nodes_of(path: Path) -> list[tuple[tuple[int, int, int, int], np.ndarray]]:
    """(key, records) of every node with points, in file order."""
    layout = heskin.read_layout(str(path))
    return [(tuple(node["key"]), recs) for node, recs in heskin.node_reader(str(path), layout) if len(recs)]


def assert_nodes_hold_their_points(path: Path) -> None:
    """Every point, as the file stores it, inside its node's cube."""
    layout = heskin.read_layout(str(path))
    center, half = heskin.cube_of(layout)
    root_min, side = np.asarray(center) - half, 2.0 * half
    for key, recs in nodes_of(path):
        xyz = brandel.xyz_from_records(recs, layout["scales"], layout["offsets"])
        width = side / 2**key[0]
        low = root_min + np.asarray(key[1:]) * width
        assert (xyz >= low - 1e-9 * side).all() and (xyz <= low + width + 1e-9 * side).all(), key


def test_tiled_build_invariants(clouds, tmp_path):
    messages: list[str] = []
    out = tmp_path / "o.copc.laz"
    stats = build(list(clouds), out, tmp_path / "w", progress=messages.append)
    k = stats["k"]
    assert k >= 2 and stats["pdrf"] == 7 and stats["points"] == 18000
    assert messages[0].startswith(f"タイル {stats['tiles']} 区画（k={k}・幅 ") and messages[0].endswith("m・入力 2 件）")
    assert messages[-1] == f"  区画 {stats['tiles']}/{stats['tiles']} 済"

    layout = heskin.read_layout(str(out))
    center, half = heskin.cube_of(layout)
    scales, offsets = layout["scales"], layout["offsets"]
    nodes = nodes_of(out)
    keys = [key for key, _ in nodes]
    assert len(set(keys)) == len(keys), "a node was written twice"
    present = set(keys)
    assert all(key[0] == 0 or (key[0] - 1, key[1] // 2, key[2] // 2, key[3] // 2) in present for key in keys)

    # Every input point exactly once, in the output frame.
    written = np.vstack([recs for _, recs in nodes])
    want = np.vstack([brandel.records_in_frame(laspy.read(str(c)), 7, scales, offsets) for c in clouds])
    as_rows = lambda r: np.sort(r.view(np.dtype((np.void, r.shape[1]))).ravel())  # noqa: E731
    assert np.array_equal(as_rows(written), as_rows(want))

    side = 2.0 * half
    root_min = np.asarray(center) - half
    tile_side = side / 2**k
    for key, recs in nodes:
        xyz = brandel.xyz_from_records(recs, scales, offsets)
        tiles = np.clip(np.floor((xyz[:, :2] - root_min[:2]) / tile_side), 0, 2**k - 1)
        width = side / 2**key[0]
        cells = np.clip(np.floor((xyz - (root_min + np.asarray(key[1:]) * width)) / (width / GRID)), 0, GRID - 1)
        per_cell = np.unique(np.column_stack([cells, tiles]), axis=0, return_counts=True)[1]
        if key[0] >= k:
            assert len(np.unique(tiles, axis=0)) == 1, f"node {key} spans tiles"
        if len(recs) > MAX_NODE or key[0] < k:
            # Sampled: one point per cell (per tile above the tile level).
            assert per_cell.max() == 1, key
    assert_nodes_hold_their_points(out)


def test_same_file_on_any_thread_count_and_open_file_bound(clouds, tmp_path, monkeypatch):
    one = tmp_path / "one.copc.laz"
    with monkeypatch.context() as one_processor:
        # Every parallel step of the build takes its team from the processors it may use.
        one_processor.setattr(os, "sched_getaffinity", lambda pid: {0})
        build(list(clouds), one, tmp_path / "w1")
    many = tmp_path / "many.copc.laz"
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(7)))
    monkeypatch.setattr(_tiles, "OPEN_TILES_MAX", 1)
    build(list(clouds), many, tmp_path / "w2")
    assert one.read_bytes() == many.read_bytes()


def test_single_small_input_is_one_tile_without_tile_files(clouds, tmp_path):
    messages: list[str] = []
    out = tmp_path / "o.copc.laz"
    stats = brandel.build_from_las_tiled([str(clouds[1])], str(out), str(tmp_path / "w"), progress=messages.append)
    assert (stats["tiles"], stats["k"], stats["pdrf"], stats["points"]) == (1, 0, 6, 6000)
    assert not (tmp_path / "w" / "tiles").exists()
    assert messages[1:] == ["  区画 1/1 済"]
    keys = [key for key, _ in nodes_of(out)]
    assert keys == sorted(keys)


def test_merge_frame_and_tile_names(clouds, tmp_path):
    stats = brandel.build_from_las_tiled([str(c) for c in clouds], str(tmp_path / "o.copc.laz"), str(tmp_path / "w"))
    assert stats["k"] == 0
    assert sorted(p.name for p in (tmp_path / "w" / "tiles").iterdir()) == ["t_0_0_s0.las", "t_0_0_s1.las"]
    layout = heskin.read_layout(str(tmp_path / "o.copc.laz"))
    assert tuple(layout["scales"]) == (0.001, 0.001, 0.001)
    assert tuple(layout["offsets"]) == tuple(round(c, 3) for c in heskin.cube_of(layout)[0])


def week_time_copy(src: Path, dst: Path, fmt: int | None = None) -> Path:
    """src (in point format fmt) with global-encoding bit 0 clear: GPS times, where the format has
    them, are seconds of the GPS week."""
    las = laspy.read(str(src))
    if fmt is not None:
        las = laspy.convert(las, point_format_id=fmt)
    las.header.global_encoding.value = int(las.header.global_encoding.value) & ~heskin.GLOBAL_ENCODING_GPS_ADJUSTED
    las.write(str(dst))
    return dst


# The COPC file says what its inputs' GPS times mean: adjusted standard GPS time only when every
# input with GPS times says so, since one header bit covers the whole merge.
@pytest.mark.parametrize("single_pass, inputs, adjusted", [
    (False, ["a"], True), (False, ["a", "b"], True), (False, ["week"], False), (False, ["a", "week"], False),
    (False, ["a", "no-times"], True), (False, ["no-times"], False), (True, ["a"], True), (True, ["week"], False),
])
def test_gps_time_type_is_kept(clouds, tmp_path, single_pass, inputs, adjusted):
    files = {"a": clouds[0], "b": clouds[1], "week": week_time_copy(clouds[0], tmp_path / "week.laz"),
             "no-times": week_time_copy(clouds[1], tmp_path / "no-times.las", fmt=0)}
    assert all(laspy.open(str(files[n])).header.global_encoding.value & 1 == (n == "a" or n == "b") for n in inputs)
    out = tmp_path / "o.copc.laz"
    if single_pass:
        brandel.build_from_las(str(files[inputs[0]]), str(out))
    else:
        build([files[n] for n in inputs], out, tmp_path / "w")
    encoding = laspy.open(str(out)).header.global_encoding.value
    assert encoding & heskin.GLOBAL_ENCODING_GPS_ADJUSTED == int(adjusted)
    assert bool(encoding & heskin.GLOBAL_ENCODING_WKT) == bool({"a", "week"} & set(inputs))  # a CRS: "a" and its copy


@pytest.mark.parametrize("inputs, message", [
    (["empty"], "empty.las: 点が1つもないため取り込めません。"),
    (["empty", "empty"], "empty.las, empty.las: 点が1つもないため取り込めません。"),
], ids=["one", "two"])
def test_a_build_without_points_is_refused_naming_its_inputs(tmp_path, inputs, message):
    empty = tmp_path / "empty.las"
    laspy.LasData(laspy.LasHeader(point_format=6, version="1.4")).write(str(empty))
    out = tmp_path / "o.copc.laz"
    with pytest.raises(brandel.BrandelError, match=f"^{message}$"):
        brandel.build_from_las_tiled([str(tmp_path / f"{n}.las") for n in inputs], str(out), str(tmp_path / "w"))
    assert not out.exists()


def test_inputs_without_points_take_no_part_in_the_frame(clouds, tmp_path):
    """An empty file's header bounds (zeros) once stretched the cube of a merge far beyond the
    output's integers."""
    far = tmp_path / "far.las"
    las = laspy.read(str(clouds[1]))
    las.header.offsets = [600000.0, 5000000.0, 0.0]
    las.x, las.y = np.asarray(las.x) + 600000.0, np.asarray(las.y) + 5000000.0
    las.write(str(far))
    empty = tmp_path / "empty.las"
    laspy.LasData(laspy.LasHeader(point_format=6, version="1.4")).write(str(empty))
    messages: list[str] = []
    out = tmp_path / "o.copc.laz"
    stats = brandel.build_from_las_tiled([str(empty), str(far)], str(out), str(tmp_path / "w"), progress=messages.append)
    assert stats["points"] == 6000 and messages[0] == "点が1つもないため取り込みに含めません: empty.las"
    # The one input with points keeps its own frame, as a single input does.
    assert tuple(laspy.open(str(out)).header.scales) == tuple(las.header.scales)
    assert_nodes_hold_their_points(out)


def _lie(data: bytearray, at_point_data: int, fmt: str, *values) -> None:
    """Overwrite the field `at_point_data` bytes past the point data offset (negative: from
    the file's start)."""
    offset = struct.unpack_from("<I", data, 96)[0]
    struct.pack_into(fmt, data, offset + at_point_data if at_point_data >= 0 else -at_point_data, *values)


def _lying_chunk_count(data: bytearray) -> None:
    table = struct.unpack_from("<q", data, struct.unpack_from("<I", data, 96)[0])[0]
    struct.pack_into("<I", data, table + 4, 0xFFFFFFF)


@pytest.mark.parametrize("source, damage, reason", [
    # laspy read by the header: a lying chunk table aborted the tool, a lying count read
    # on short without a word, a cut file ended in numpy's complaint.
    ("a", _lying_chunk_count, "chunk table lists 268435455 chunks"),
    ("b", lambda d: _lie(d, -107, "<I", 0xFFFFFFF0), "header states 4294967280 points"),
    ("b", lambda d: d.__delitem__(slice(len(d) - 10, None)), "header states 6000 points but the file holds only 5999"),
    ("a", lambda d: _lie(d, 0, "<q", 7), "chunk table offset 7 lies outside the point data"),
], ids=["laz-chunk-table-count", "las-point-count", "las-cut-short", "laz-chunk-table-offset"])
def test_damaged_input_is_refused_before_it_is_read(clouds, tmp_path, source, damage, reason):
    src = clouds[0] if source == "a" else clouds[1]
    data = bytearray(src.read_bytes())
    damage(data)
    damaged = tmp_path / f"damaged{src.suffix}"
    damaged.write_bytes(bytes(data))
    with pytest.raises(brandel.BrandelError,
                       match=f"^damaged{src.suffix}: ファイルが壊れているか途中で切れています（点データを読めません）。$") as e:
        build([str(clouds[1]), str(damaged)], tmp_path / "o.copc.laz", tmp_path / "w")
    assert reason in str(e.value.__cause__)
    assert not (tmp_path / "o.copc.laz").exists()


def with_bounds(src: Path, dst: Path, shift: Callable[[np.ndarray, np.ndarray], list[float]]) -> Path:
    """src with header bounds shift(mins, maxs) (max x, min x, max y, min y, max z, min z)."""
    data = bytearray(src.read_bytes())
    header = laspy.open(str(src)).header
    struct.pack_into("<6d", data, 179, *shift(np.asarray(header.mins), np.asarray(header.maxs)))
    dst.write_bytes(bytes(data))
    return dst


LYING_BOUNDS = {
    # Zeros, as an empty or careless writer leaves them: every point lies outside.
    "zeros": lambda lo, hi: [0.0] * 6,
    "not numbers": lambda lo, hi: [float("nan")] * 6,
    # A million kilometres: a merge at millimetres cannot hold it, the points can.
    "far too large": lambda lo, hi: [1e9, -1e9] * 3,
    # Bounds of the points before the writer rounded them to its step (0.01): a stored point
    # lies up to half a step beyond, along the axis that fixes the cube's side.
    "before rounding": lambda lo, hi: [hi[0] - 0.004, lo[0] + 0.004, hi[1] - 0.004, lo[1] + 0.004, hi[2], lo[2]],
}


@pytest.mark.parametrize("target", [TARGET, None], ids=["tiled", "one-tile"])
@pytest.mark.parametrize("merged", [False, True], ids=["alone", "merged"])
@pytest.mark.parametrize("shift", LYING_BOUNDS.values(), ids=LYING_BOUNDS.keys())
def test_header_bounds_that_do_not_hold_the_points_give_way_to_them(clouds, tmp_path, target, merged, shift):
    # Bounds a header got wrong once gave a COPC whose nodes do not hold their points, or
    # refused a file whose points are sound.
    lying = with_bounds(clouds[1], tmp_path / "lying.las", shift)
    inputs = [str(clouds[0]), str(lying)] if merged else [str(lying)]
    out = tmp_path / "o.copc.laz"
    stats = brandel.build_from_las_tiled(inputs, str(out), str(tmp_path / "w"), grid=GRID, max_node=MAX_NODE,
                                         target_tile_points=target)
    assert stats["points"] == 6000 + 12000 * merged
    assert_nodes_hold_their_points(out)


def test_far_apart_merge_is_refused_not_wrapped(tmp_path):
    las = laspy.LasData(laspy.LasHeader(point_format=6, version="1.4"))
    las.header.scales = [0.01, 0.01, 0.01]
    las.x, las.y, las.z = np.array([0.0, 5_000_000.0]), np.array([0.0, 1.0]), np.array([0.0, 1.0])
    with pytest.raises(brandel.BrandelError, match="32 ビット整数に収まりません"):
        brandel.records_in_frame(las, 6, (0.001, 0.001, 0.001), (0.0, 0.0, 0.0))


@pytest.mark.parametrize("out_pdrf", [1, 3, 9])
def test_an_output_format_outside_6_to_8_fails_on_its_record_length(out_pdrf):
    las = laspy.LasData(laspy.LasHeader(point_format=1, version="1.2"))
    las.x = las.y = las.z = np.zeros(2)
    with pytest.raises(KeyError, match=str(out_pdrf)):
        brandel.records_in_frame(las, out_pdrf, (0.01,) * 3, (0.0,) * 3)


@pytest.mark.parametrize("fmt", [1, 3])
def test_scan_angle_of_old_formats_is_kept(fmt, tmp_path):
    las = laspy.LasData(laspy.LasHeader(point_format=fmt, version="1.2"))
    las.x = las.y = las.z = np.zeros(3)
    las.scan_angle_rank = np.array([-90, 0, 45], dtype=np.int8)
    records = brandel.records_in_frame(las, heskin.PDRF_UPGRADE[fmt], tuple(las.header.scales), tuple(las.header.offsets))
    angle = np.ascontiguousarray(records[:, 18:20]).view("<i2").ravel()
    assert angle.tolist() == [-15000, 0, 7500]


@sample_data.needs("las/autzen_trim.laz")
def test_single_pass_build_of_format_3(tmp_path):
    stats = brandel.build_from_las(str(sample_data.path("las/autzen_trim.laz")), str(tmp_path / "o.copc.laz"))
    assert stats["pdrf"] == 7 and stats["points"] == 110000 and stats["nodes_total"] >= stats["nodes"]
    keys = [key for key, _ in nodes_of(tmp_path / "o.copc.laz")]
    assert keys == sorted(keys) and keys[0] == (0, 0, 0, 0)


@pytest.mark.parametrize("proj4, params", [
    ("+proj=utm +zone=54 +k_0=0.9996 +ellps=GRS80 +towgs84=0,0,0 +units=m", {"proj": "utm", "zone": 54.0, "k": 0.9996, "ellps": "GRS80", "units": "m"}),
    ("+proj=tmerc +x_0=0.0000000001 +south", {"proj": "tmerc", "x_0": 0.0, "south": ""}),
    (None, {}),
])
def test_proj_params(proj4, params):
    assert brandel._proj_params(proj4) == params


def test_tile_edges_names_and_empty_source(tmp_path):
    las = laspy.LasData(laspy.LasHeader(point_format=6, version="1.4"))
    las.header.scales = [0.5, 0.5, 0.5]
    # Columns at 0, 1, 1, 3 with tiles 1 wide: an inner edge belongs to the upper tile, the
    # far edge and beyond to the last, a point before the origin to the first.
    las.x = np.array([-2.0, 1.0, 1.5, 4.0, 9.0])
    las.y = np.array([0.0, 0.0, 0.0, 2.0, 3.5])
    las.z = np.zeros(5)
    las.return_number = np.array([1, 2, 1, 15, 3])
    las.intensity = np.arange(5)
    src = tmp_path / "src.las"
    las.write(str(src))
    tiles = brandel.tile_las(str(src), str(tmp_path / "t"), 0.0, 0.0, 1.0, 4, tag="_s1")
    assert [(ix, iy, Path(p).name) for ix, iy, p in tiles] == [
        (0, 0, "t_0_0_s1.las"), (1, 0, "t_1_0_s1.las"), (3, 2, "t_3_2_s1.las"), (3, 3, "t_3_3_s1.las")]
    assert np.asarray(laspy.read(tiles[1][2]).x).tolist() == [1.0, 1.5]
    # Each tile file is the LAS file laspy would have written: records, count, bounds, returns.
    for (_, _, path), rows in zip(tiles, ([0], [1, 2], [3], [4])):
        got, want = laspy.read(path), las.points[rows]
        assert got.points.array.tobytes() == want.array.tobytes()
        header = laspy.LasHeader(version=las.header.version, point_format=las.header.point_format)
        header.scales, header.offsets = las.header.scales, las.header.offsets
        header.update(want)
        assert got.header.point_count == len(rows)
        assert (got.header.mins.tolist(), got.header.maxs.tolist()) == (header.mins.tolist(), header.maxs.tolist())
        assert got.header.number_of_points_by_return.tolist() == header.number_of_points_by_return.tolist()
    with pytest.raises(brandel.BrandelError, match="タイル数 1025 は 1 以上 1024 以下が必要です"):
        brandel.tile_las(str(src), str(tmp_path / "big"), 0.0, 0.0, 1.0, 1025)
    empty = tmp_path / "empty.las"
    laspy.LasData(laspy.LasHeader(point_format=6, version="1.4")).write(str(empty))
    assert brandel.tile_las(str(empty), str(tmp_path / "e"), 0.0, 0.0, 1.0, 4) == []
    assert brandel._ensure_las("SCAN.LAZ", str(tmp_path / "in"), 0) == "SCAN.LAZ"


def test_a_split_read_in_chunks_writes_the_tiles_of_one_read_whole(clouds, tmp_path, monkeypatch):
    # More tiles than files kept open: a tile's file is closed and opened again to take later
    # chunks' points, and its header, written last, still lands at its start. Each chunk is cut
    # into one array reused from chunk to chunk, the last and shorter one too.
    monkeypatch.setattr(_tiles, "OPEN_TILES_MAX", 3)
    header = laspy.open(str(clouds[0])).header
    width = float(max(header.maxs[:2] - header.mins[:2])) / 3.5

    def tiles(chunk: int, folder: str) -> list[tuple[int, int, bytes]]:
        split = brandel.tile_las(str(clouds[0]), str(tmp_path / folder), *header.mins[:2], width, 4, chunk=chunk)
        return [(ix, iy, Path(path).read_bytes()) for ix, iy, path in split]

    chunked = tiles(1001, "chunked")
    assert len(chunked) == 16 and chunked == tiles(header.point_count, "whole")


@pytest.mark.parametrize("make_out, fault", [
    (lambda rows: np.empty((len(rows) - 1, rows.shape[1]), dtype=np.uint8), r"out の形"),
    (lambda rows: rows, r"records と重な"),
], ids=["short", "the records themselves"])
def test_a_split_refuses_an_array_it_cannot_cut_into(make_out, fault):
    rows = np.zeros((10, 30), dtype=np.uint8)
    with pytest.raises(ValueError, match=fault):
        _build._core.split_by_tile(rows, (1.0, 1.0), (0.0, 0.0), None, None, 0.0, 0.0, 1.0, 4, 1, out=make_out(rows))


@pytest.mark.parametrize("ahead", [False, True], ids=["started_on_demand", "started_ahead"])
def test_split_reads_its_input_whole_in_order_and_reports_a_failed_read(clouds, tmp_path, ahead):
    from heskin import ChunkReaderError, chunks_of, start_chunk_reader_ahead

    for cloud in clouds:  # LAZ and LAS
        want = np.ascontiguousarray(laspy.read(str(cloud)).points.array)
        header = laspy.open(str(cloud)).header
        if ahead:  # its memory files are sized only once it is taken
            start_chunk_reader_ahead()
        got = np.vstack([rows.copy() for rows in chunks_of(str(cloud), header, 5000)])
        assert got.tobytes() == want.tobytes()
        # Some layers: the records laspy decodes with the same selection (the others 0 in both).
        s = laspy.DecompressionSelection
        want = np.ascontiguousarray(laspy.read(str(cloud), decompression_selection=s.Z | s.RGB).points.array)
        got = np.vstack([rows.copy() for rows in chunks_of(str(cloud), header, 5000,
                                                            lazrs.SELECTIVE_DECOMPRESS_Z | lazrs.SELECTIVE_DECOMPRESS_RGB)])
        assert got.tobytes() == want.tobytes()
        data = cloud.read_bytes()
        cut = tmp_path / f"cut{cloud.suffix}"
        cut.write_bytes(data[:len(data) // 2])
        with pytest.raises(ChunkReaderError):
            list(chunks_of(str(cut), header, 5000))


@pytest.mark.parametrize("signal_number, said_before, memory", [
    (signal.SIGSEGV, b"", False),
    (signal.SIGABRT, b"", False),
    (signal.SIGABRT, b"memory allocation of 264 bytes failed\n", True),
], ids=["crashed", "aborted", "aborted-after-a-refused-allocation"])
def test_a_reader_that_dies_is_told_by_its_signal_or_its_memory(clouds, monkeypatch, signal_number, said_before, memory):
    """A reader's end says what is known: its signal, and memory only where it said an allocation
    failed (Rust aborts after its words); no fault of the file, which brandel passes on."""
    import failure_texts
    from brandel._errors import reading
    from heskin import chunks_of
    from heskin import _input_chunks

    real = _input_chunks._worker.start

    def dead(*args, **kwargs):
        proc = real(*args, **kwargs)
        os.write(proc.ending.errors, said_before)
        proc.send_signal(signal_number)
        proc.wait()
        return proc

    monkeypatch.setattr(_input_chunks._worker, "start", dead)
    header = laspy.open(str(clouds[0])).header
    with pytest.raises(MemoryError if memory else failure_texts.ProcessEnded) as raised:
        with reading(str(clouds[0])):
            list(chunks_of(str(clouds[0]), header, 5000))
    if not memory:
        assert (raised.value.signal, raised.value.path) == (signal_number, str(clouds[0]))

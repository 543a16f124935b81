"""writers.copc: files read back by heskin, laspy (as LAZ and through its COPC reader) and the
npm copc package; points in copc_octree's octree; the same bytes on one thread and on several."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import laspy
import numpy as np
import pytest

import copc_octree
import heskin
from pointstages import Reader, StageError, Writer
from pointstages.writers import copc as copc_writer
from synthcloud import generate

REPO = Path(__file__).resolve().parents[3]
READ_COPC_JS = REPO / "modules" / "heskin" / "tests" / "js" / "read_copc.mjs"
SYNTH_POINTS = 30011  # prime: divides neither the batches nor any node size
SMALL_BATCH = 997


@pytest.fixture(scope="module")
def synth_laz(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("synth") / "cloud.laz"
    generate(path, SYNTH_POINTS, fmt=7, seed=11)
    return path


def plain(n: int, dims: list[tuple[str, str]], origin=(0.0, 0.0, 0.0), seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    arr = np.zeros(n, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8")] + dims)
    for i, axis in enumerate("XYZ"):
        arr[axis] = origin[i] + np.round(rng.uniform(0, 50, n), 2)
    for name, _ in dims:
        arr[name] = rng.integers(0, 200, n)
    return arr


def write(tmp_path: Path, name: str, source, **options) -> tuple[Path, np.ndarray]:
    """Write `source` (a file read by readers.las, or an array) to name; return the path and the points."""
    path = tmp_path / name
    if isinstance(source, Path):
        pipeline = Reader.las(filename=str(source)) | Writer.copc(filename=str(path), **options)
    else:
        pipeline = Writer.copc(filename=str(path), **options).pipeline(source)
    pipeline.execute()
    return path, pipeline.arrays[0]


def stored(arr: np.ndarray, layout: dict) -> np.ndarray:
    """The scaled integers the file must hold for arr."""
    return np.column_stack([np.rint((arr[a] - layout["offsets"][i]) / layout["scales"][i])
                            for i, a in enumerate("XYZ")]).astype(np.int64)


def copc_node_counts(path: Path) -> tuple[dict, dict[str, int]]:
    run = subprocess.run(["node", str(READ_COPC_JS), str(path)], capture_output=True, text=True, cwd=REPO,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    doc = json.loads(run.stdout)
    return doc, {n["key"]: n["count"] for n in doc["nodes"]}


CASES = [
    pytest.param("synth", {"forward": "all"}, id="synth-f7-forward-all"),
    pytest.param(plain(5000, []), {}, id="xyz-only-f6"),
    pytest.param(plain(4099, [("Intensity", "u2"), ("Classification", "u1"), ("Red", "u2")]), {},
                 id="rgb-f7"),
    pytest.param(plain(3000, [("Red", "u2"), ("Infrared", "u2")]), {"scale_x": 0.001, "scale_y": 0.001},
                 id="nir-f8"),
    pytest.param(plain(20000, [("Intensity", "u2")], origin=(523000.0, 4170000.0, 40.0)), {},
                 id="far-from-origin-no-offset"),
    pytest.param(plain(1, [("Intensity", "u2")]), {}, id="one-point"),
    pytest.param(np.zeros(2500, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8")]), {}, id="identical-points"),
]


@pytest.mark.parametrize("source,options", CASES)
def test_written_file_reads_back_everywhere(source, options, synth_laz, tmp_path, monkeypatch):
    monkeypatch.setattr(copc_writer, "BATCH_POINTS", SMALL_BATCH)
    source = synth_laz if isinstance(source, str) else source
    path, arr = write(tmp_path, "many.copc.laz", source, threads=4, **options)
    one, _ = write(tmp_path, "one.copc.laz", source, threads=1, **options)
    assert path.read_bytes() == one.read_bytes(), "thread count changed the file"

    layout = heskin.read_layout(path)
    n = len(arr)
    assert layout["n_points"] == n
    q = stored(arr, layout)
    real = q * np.array(layout["scales"]) + np.array(layout["offsets"])
    assert np.all(np.abs(real - np.column_stack([arr[a] for a in "XYZ"])) <= np.array(layout["scales"]) / 2 + 1e-9)

    # The octree: copc_octree's assignment of the stored coordinates, nodes in key order.
    center, half = copc_octree.choose_cube(real.min(axis=0), real.max(axis=0))
    nodes = copc_octree.assign_nodes(real, center, half)
    file_nodes = [(tuple(node["key"]), node["count"]) for node in layout["nodes"]]
    assert file_nodes == [(key, len(idx)) for key, idx in nodes]
    order = np.concatenate([idx for _, idx in nodes])
    for (key, idx), (node, records) in zip(nodes, heskin.node_reader(path, layout)):
        raw = records[:, :12].copy().view("<i4").astype(np.int64)
        assert np.array_equal(raw, q[idx]), key

    # laspy as a plain LAZ file (chunk table) and through its COPC reader.
    las = laspy.read(path)
    assert las.header.point_format.id == (8 if "Infrared" in arr.dtype.names else
                                          7 if "Red" in arr.dtype.names else 6)
    assert np.array_equal(np.column_stack([las.X, las.Y, las.Z]), q[order])
    for dim, field in (("Intensity", "intensity"), ("Classification", "classification"), ("Red", "red"),
                       ("Infrared", "nir")):
        if dim in arr.dtype.names:
            assert np.array_equal(np.asarray(las[field]), arr[dim][order]), dim
    with laspy.CopcReader.open(str(path)) as reader:
        queried = reader.query()
    assert len(queried) == n
    got = np.column_stack([queried.X, queried.Y, queried.Z]).astype(np.int64)
    assert np.array_equal(got[np.lexsort(got.T)], q[np.lexsort(q.T)])

    # The npm copc package: its own header, hierarchy and laz-perf decoding.
    doc, counts = copc_node_counts(path)
    assert doc["header"]["pointCount"] == n
    assert counts == {"-".join(map(str, key)): len(idx) for key, idx in nodes}
    x_sum = sum(node["sum"][0] for node in doc["nodes"])
    assert x_sum == pytest.approx(float(real[:, 0].sum()), rel=1e-12, abs=1e-6)


def test_synth_keeps_header_facts_and_srs(synth_laz, tmp_path):
    path, _ = write(tmp_path, "a.copc.laz", synth_laz, forward="all")
    src = laspy.read(synth_laz)
    out = laspy.read(path)
    assert np.array_equal(out.header.scales, src.header.scales)
    assert np.array_equal(out.header.offsets, src.header.offsets)
    assert out.header.parse_crs().to_epsg() == src.header.parse_crs().to_epsg()
    assert out.header.global_encoding.wkt


SYNTH_SCALES = (0.001, 0.001, 0.001)
SYNTH_OFFSETS = (-10000.0, -30000.0, 0.0)


@pytest.mark.parametrize("options,scales,offsets", [
    pytest.param({}, (0.01, 0.01, 0.01), (0.0, 0.0, 0.0), id="pdal-defaults"),
    pytest.param({"forward": "scale"}, SYNTH_SCALES, (0.0, 0.0, 0.0), id="forward-scale"),
    pytest.param({"forward": ["offset", "scale"]}, SYNTH_SCALES, SYNTH_OFFSETS, id="forward-list"),
    pytest.param({"forward": "all", "scale_z": 0.01}, (0.001, 0.001, 0.01), SYNTH_OFFSETS, id="option-beats-forward"),
])
def test_forward_carries_the_inputs_scales_and_offsets(options, scales, offsets, synth_laz, tmp_path):
    assert tuple(laspy.read(synth_laz).header.offsets) == SYNTH_OFFSETS
    path, _ = write(tmp_path, "f.copc.laz", synth_laz, **options)
    layout = heskin.read_layout(path)
    assert layout["scales"] == pytest.approx(scales) and layout["offsets"] == pytest.approx(offsets)


def test_copc_to_copc_with_forward_all_keeps_points_and_frame(synth_laz, tmp_path):
    first, arr = write(tmp_path, "first.copc.laz", synth_laz, forward="all")
    second = tmp_path / "second.copc.laz"
    pipeline = Reader.copc(filename=str(first)) | Writer.copc(filename=str(second), forward="all")
    assert pipeline.execute() == len(arr)
    a, b = laspy.read(first), laspy.read(second)
    assert np.array_equal(a.header.scales, b.header.scales) and np.array_equal(a.header.offsets, b.header.offsets)
    # Written in the first file's point order, the same stored points give the same octree.
    assert np.array_equal(a.points.array, b.points.array)


def test_a_srs_replaces_the_points_own(synth_laz, tmp_path):
    path, _ = write(tmp_path, "a.copc.laz", synth_laz, a_srs="EPSG:6676")
    wkts = [v for v in heskin.read_layout(path)["vlrs"] if v["record_id"] == heskin.WKT_VLR_RECORD_ID]
    assert len(wkts) == 1
    assert laspy.read(path).header.parse_crs().name.endswith("Rectangular CS VIII")


def test_far_data_without_offset_gets_offsets_near_the_data(tmp_path):
    arr = plain(1000, [], origin=(-30_000_000.0, 45_000_000.0, 10.0))
    path, _ = write(tmp_path, "far.copc.laz", arr)
    las = laspy.read(path)
    assert np.allclose(np.sort(las.x), np.sort(arr["X"]), atol=0.005)
    assert np.allclose(np.sort(las.y), np.sort(arr["Y"]), atol=0.005)


@pytest.mark.parametrize("arr,options,mentions", [
    pytest.param(plain(10, []), {"offset_x": 0.0, "scale_x": 0.0001}, "do not fit", id="overflow-at-offset"),
    pytest.param(np.array([(0.0, 0.0, 0.0), (np.nan, 1.0, 1.0)], dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8")]),
                 {}, "X holds values that are not finite", id="nan-coordinate"),
    pytest.param(plain(0, []), {}, "no points", id="empty"),
])
def test_refused_input_writes_nothing(arr, options, mentions, tmp_path):
    if "offset_x" in options:
        arr["X"] += 1e6
    path = tmp_path / "bad.copc.laz"
    with pytest.raises(StageError, match=f"writers.copc: .*{mentions}"):
        Writer.copc(filename=str(path), **options).pipeline(arr).execute()
    assert not path.exists()


@pytest.mark.parametrize("options,mentions", [
    pytest.param({"compression": "laszip"}, "Unexpected argument 'compression'", id="unknown-option"),
    pytest.param({"forward": "scale,colour"}, "Invalid value for option 'forward': 'colour'", id="bad-forward"),
    pytest.param({"threads": 0}, "threads must be at least 1", id="no-threads"),
    pytest.param({"scale_x": "fine"}, "option 'scale_x'", id="bad-scale"),
])
def test_bad_options_fail_naming_the_stage(options, mentions, tmp_path):
    with pytest.raises(StageError, match=mentions):
        Writer.copc(filename=str(tmp_path / "x.copc.laz"), **options).pipeline(plain(5, [])).execute()


def test_unwritable_target_is_a_stage_error(tmp_path):
    target = tmp_path / "missing" / "x.copc.laz"
    with pytest.raises(StageError, match="Unable to write"):
        Writer.copc(filename=str(target)).pipeline(plain(5, [])).execute()


@pytest.mark.parametrize("threads, method", [(1, "add_node"), (4, "add_nodes")], ids=["one-thread", "parallel"])
def test_failure_midway_removes_the_partial_file(tmp_path, monkeypatch, threads, method):
    def broken(self, *args):
        raise OSError("disk full")

    monkeypatch.setattr(heskin.CopcWriter, method, broken)
    path = tmp_path / "partial.copc.laz"
    with pytest.raises(StageError, match="disk full"):
        Writer.copc(filename=str(path), threads=threads).pipeline(plain(50, [])).execute()
    assert not path.exists()
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_earlier_file(tmp_path, monkeypatch):
    path = tmp_path / "out.copc.laz"
    Writer.copc(filename=str(path)).pipeline(plain(50, [])).execute()
    before = path.read_bytes()

    def broken(self, *args):
        raise OSError("disk full")

    monkeypatch.setattr(heskin.CopcWriter, "add_node", broken)
    with pytest.raises(StageError, match="disk full"):
        Writer.copc(filename=str(path), threads=1).pipeline(plain(80, [])).execute()
    assert path.read_bytes() == before
    assert list(tmp_path.iterdir()) == [path]


def test_writes_without_the_builder(tmp_path):
    """The stage layer sits below the builder: writers.copc needs the octree, not brandel."""
    path = tmp_path / "out.copc.laz"
    code = ("import sys; sys.modules['brandel'] = None\n"
            "import numpy as np; from pointstages import Writer\n"
            "arr = np.zeros(3, dtype=[('X', 'f8'), ('Y', 'f8'), ('Z', 'f8')])\n"
            f"Writer.copc(filename={str(path)!r}).pipeline(arr).execute()")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=REPO, timeout=120)
    assert run.returncode == 0, run.stderr
    assert heskin.read_layout(path)["n_points"] == 3

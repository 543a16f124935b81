"""COPC files written by heskin, read by readers that share no code with it.

Two Node scripts in js/ read each file on their own: decode_lazperf.mjs parses
the header and hierarchy itself and decodes every chunk from its hierarchy
offset and size with laz-perf's ChunkDecoder; read_copc.mjs goes through the
`copc` npm package. Their per-node digests and sums are compared with the
records written and with what heskin's node_reader yields. The same scripts
read the COPC samples written by other software, to show they agree with heskin
there too.
"""

import hashlib
import json
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

import heskin
import sample_data

JS_DIR = Path(__file__).resolve().parent / "js"
LAZPERF_SCRIPT = JS_DIR / "decode_lazperf.mjs"
COPC_SCRIPT = JS_DIR / "read_copc.mjs"

SCALES = (0.01, 0.01, 0.001)
OFFSETS = (500000.0, 4000000.0, 0.0)
CENTER = (500100.0, 4000100.0, 100.0)
HALFSIZE = 100.0
COLOUR_NAMES = {6: [], 7: ["Red", "Green", "Blue"], 8: ["Red", "Green", "Blue", "Infrared"]}
WKT = 'PROJCS["WGS 84 / UTM zone 54N",GEOGCS["WGS 84"],UNIT["metre",1]]'

# Nodes in writing order: empty ones before, between and after those with
# points; a single-point node beside larger ones.
NODES: list[tuple[tuple[int, int, int, int], int]] = [
    ((1, 0, 0, 0), 0),
    ((0, 0, 0, 0), 300),
    ((1, 1, 0, 0), 1),
    ((2, 1, 1, 1), 0),
    ((1, 0, 1, 1), 2500),
    ((2, 3, 2, 3), 777),
    ((1, 1, 1, 1), 0),
]


@dataclass
class Written:
    path: Path
    pdrf: int
    records: dict[str, np.ndarray]  # key "d-x-y-z" → records as written
    empties: set[str]
    lazperf: dict
    copc: dict


def key_text(key: tuple[int, ...]) -> str:
    return "-".join(str(int(v)) for v in key)


def run_node_scripts(path: Path) -> tuple[dict, dict]:
    """Both readers over one file, side by side; their JSON documents."""
    procs = [
        subprocess.Popen(["node", str(script), str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for script in (LAZPERF_SCRIPT, COPC_SCRIPT)
    ]
    docs = []
    for script, proc in zip((LAZPERF_SCRIPT, COPC_SCRIPT), procs):
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, f"{script.name} failed on {path.name}: {err}"
        docs.append(json.loads(out))
    return docs[0], docs[1]


def node_records(key: tuple[int, int, int, int], n: int, point_len: int, rng: np.random.Generator) -> np.ndarray:
    """n records of arbitrary bytes with coordinates inside the node's voxel and finite GPS times."""
    rec = rng.integers(0, 256, size=(n, point_len), dtype=np.uint8)
    d, cell = key[0], np.array(key[1:], dtype=np.float64)
    side = 2.0 * HALFSIZE / (1 << d)
    lo = np.array(CENTER, dtype=np.float64) - HALFSIZE + cell * side
    real = lo + rng.random((n, 3)) * side
    raw = np.round((real - np.array(OFFSETS)) / np.array(SCALES)).astype("<i4")
    rec[:, heskin.OFF_X:heskin.OFF_Z + 4] = raw.view(np.uint8).reshape(n, 12)
    gps = rng.uniform(1.0e5, 5.0e5, size=n).astype("<f8")
    rec[:, heskin.OFF_GPSTIME:heskin.OFF_GPSTIME + 8] = gps.view(np.uint8).reshape(n, 8)
    return rec


def raw_xyz(records: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(records[:, heskin.OFF_X:heskin.OFF_Z + 4]).view("<i4").astype(np.int64)


def u16(records: np.ndarray, offset: int) -> np.ndarray:
    return np.ascontiguousarray(records[:, offset:offset + 2]).view("<u2")[:, 0].astype(np.int64)


def digest(records: np.ndarray) -> str:
    return hashlib.sha256(np.ascontiguousarray(records).tobytes()).hexdigest()


def histogram(values: np.ndarray) -> dict[str, int]:
    uniq, counts = np.unique(values, return_counts=True)
    return {str(int(v)): int(c) for v, c in zip(uniq, counts)}


def expected_copc_summary(records: np.ndarray, scales, offsets, pdrf: int) -> dict:
    """What read_copc.mjs reports for a node, computed from the records."""
    real = raw_xyz(records).astype(np.float64) * np.array(scales) + np.array(offsets)
    gps = np.ascontiguousarray(records[:, heskin.OFF_GPSTIME:heskin.OFF_GPSTIME + 8]).view("<f8")
    colour_names = COLOUR_NAMES[pdrf]
    colours = [u16(records, 30 + 2 * i) for i in range(len(colour_names))]
    return {
        "count": len(records),
        "sum": real.sum(axis=0).tolist(),
        "min": real.min(axis=0).tolist(),
        "max": real.max(axis=0).tolist(),
        "intensitySum": int(u16(records, heskin.OFF_INTENSITY).sum()),
        "gpsTime": [float(gps.min()), float(gps.max())],
        "classes": histogram(records[:, heskin.OFF_CLASSIFICATION]),
        "returns": histogram(records[:, heskin.OFF_RETURN_FLAGS] & 15),
        "colourSum": {name: int(col.sum()) for name, col in zip(colour_names, colours)},
    }


def assert_copc_node(got: dict, want: dict) -> None:
    assert got["sum"] == pytest.approx(want["sum"], rel=1e-12)
    got_exact = {k: v for k, v in got.items() if k not in ("sum", "key")}
    want_exact = {k: v for k, v in want.items() if k != "sum"}
    assert got_exact == want_exact


def heskin_records(path: Path) -> tuple[dict, dict[str, np.ndarray]]:
    layout = heskin.read_layout(str(path))
    return layout, {key_text(node["key"]): rec for node, rec in heskin.node_reader(str(path), layout)}


@pytest.fixture(scope="module", params=[
    pytest.param((6, 0), id="pdrf6"),
    pytest.param((6, 4), id="pdrf6-eb4"),
    pytest.param((7, 0), id="pdrf7"),
    pytest.param((7, 3), id="pdrf7-eb3"),
    pytest.param((8, 0), id="pdrf8"),
    pytest.param((8, 9), id="pdrf8-eb9"),
])
def written(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Written:
    pdrf, extra = request.param
    point_len = heskin.STD_LEN[pdrf] + extra
    rng = np.random.default_rng(pdrf * 100 + extra)
    layout = heskin.layout_for_new(pdrf, point_len, SCALES, OFFSETS, CENTER, HALFSIZE, 5.0,
                                   srs_vlrs=[heskin.wkt_vlr(WKT)])
    path = tmp_path_factory.mktemp("independent") / f"pdrf{pdrf}_eb{extra}.copc.laz"
    writer = heskin.CopcWriter(str(path), layout)
    records, empties = {}, set()
    for key, n in NODES:
        rec = node_records(key, n, point_len, rng)
        writer.add_node(key, rec)
        if n:
            records[key_text(key)] = rec
        else:
            empties.add(key_text(key))
    writer.finish()
    lazperf, copc = run_node_scripts(path)
    return Written(path, pdrf, records, empties, lazperf, copc)


def test_lazperf_decodes_every_chunk_to_the_records_written(written: Written) -> None:
    doc = written.lazperf
    layout, read_back = heskin_records(written.path)
    assert (doc["pdrf"], doc["pointLen"]) == (written.pdrf, layout["point_len"])
    assert doc["pointCount"] == sum(len(r) for r in written.records.values())
    nodes = {n["key"]: n for n in doc["nodes"]}
    assert nodes.keys() == written.records.keys() == read_back.keys()
    assert set(doc["empty"]) == written.empties
    chunks = {key_text(n["key"]): (n["offset"], n["size"]) for n in layout["nodes"]}
    for key, rec in written.records.items():
        got = nodes[key]
        xyz = raw_xyz(rec)
        assert (got["offset"], got["size"]) == chunks[key], key
        assert got["count"] == len(rec), key
        assert got["sha256"] == digest(rec) == digest(read_back[key]), key
        assert got["sum"] == xyz.sum(axis=0).tolist(), key
        assert (got["min"], got["max"]) == (xyz.min(axis=0).tolist(), xyz.max(axis=0).tolist()), key


def test_copc_package_reads_the_points_written(written: Written) -> None:
    doc = written.copc
    every = np.concatenate(list(written.records.values()))
    real = raw_xyz(every).astype(np.float64) * np.array(SCALES) + np.array(OFFSETS)
    gps = np.ascontiguousarray(every[:, heskin.OFF_GPSTIME:heskin.OFF_GPSTIME + 8]).view("<f8")
    header = doc["header"]
    assert (header["pointDataRecordFormat"], header["pointCount"]) == (written.pdrf, len(every))
    assert (header["min"], header["max"]) == (real.min(axis=0).tolist(), real.max(axis=0).tolist())
    assert doc["info"]["gpsTimeRange"] == [float(gps.min()), float(gps.max())]
    assert doc["info"]["cube"] == pytest.approx([c - HALFSIZE for c in CENTER] + [c + HALFSIZE for c in CENTER])
    nodes = {n["key"]: n for n in doc["nodes"]}
    assert nodes.keys() == written.records.keys()
    assert set(doc["empty"]) == written.empties
    for key, rec in written.records.items():
        assert_copc_node(nodes[key], expected_copc_summary(rec, SCALES, OFFSETS, written.pdrf))


@pytest.mark.parametrize("path", sample_data.cases("las/simple.copc.laz", "las/simple_with_page.copc.laz"))
def test_independent_readers_agree_with_heskin_on_samples(path: Path) -> None:
    layout, read_back = heskin_records(path)
    lazperf, copc = run_node_scripts(path)
    assert {n["key"]: (n["count"], n["sha256"]) for n in lazperf["nodes"]} == {
        key: (len(rec), digest(rec)) for key, rec in read_back.items()
    }
    assert set(lazperf["empty"]) == set(copc["empty"]) == {key_text(e["key"]) for e in layout["empty_nodes"]}
    assert copc["header"]["pointCount"] == layout["n_points"]
    nodes = {n["key"]: n for n in copc["nodes"]}
    assert nodes.keys() == read_back.keys()
    for key, rec in read_back.items():
        assert_copc_node(nodes[key], expected_copc_summary(rec, layout["scales"], layout["offsets"], layout["pdrf"]))

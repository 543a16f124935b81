"""Every format, with an edit log, an overlay and a segment file, with and without keeping
deleted points: the classes written are tavrel's replay of the same log, the coordinates are
the input's to the last bit, and readers that share no code with ours open the files."""
from __future__ import annotations

import hashlib
import json
import shutil
import subprocess
from pathlib import Path

import laspy
import numpy as np
import pye57
import pytest
import tavrel

import heskin
from dastrel.tests.exports import export, leftovers
from dastrel.tests.projects import NODES, OFFSETS, REPO, RGB_AT, SCALES, Project, make_project

FORMATS = ("copc", "las", "laz", "e57")
COPC_SCRIPT = REPO / "modules" / "heskin" / "tests" / "js" / "read_copc.mjs"
LAZPERF_SCRIPT = REPO / "modules" / "pointstages" / "tests" / "js" / "read_laz_lazperf.mjs"
E57_SCRIPT = REPO / "modules" / "dastrel" / "tests" / "js" / "read_e57_xyz.mjs"
HAS_NODE = shutil.which("node") is not None


@pytest.fixture(scope="module")
def project(tmp_path_factory: pytest.TempPathFactory) -> Project:
    return make_project(tmp_path_factory.mktemp("project"))


@pytest.fixture(scope="module", params=[(f, k) for f in FORMATS for k in (False, True)],
                ids=lambda p: p[0] + ("-keep" if p[1] else ""))
def exported(request: pytest.FixtureRequest, project: Project, tmp_path_factory: pytest.TempPathFactory):
    fmt, keep = request.param
    folder = tmp_path_factory.mktemp(fmt)
    out = folder / f"out.{fmt}"
    args = [project.copc, out, project.job, fmt, "--overlay-in", project.overlay] + (["--keep-deleted"] if keep else [])
    return fmt, keep, out, export(*args)


def written_mask(project: Project, keep: bool) -> np.ndarray:
    return np.ones(len(project.expected), bool) if keep else ~np.isin(project.expected, (64, 65))


def raw_xyz(records: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(records[:, 0:12]).view("<i4").reshape(-1, 3)


def check_e57(out: Path, project: Project, mask: np.ndarray) -> None:
    """The scan read back by pye57 holds the written points in input order: coordinates to the
    last bit, intensities, and colours narrowed to 8 bits."""
    scan = pye57.E57(str(out)).read_scan(0, intensity=True, colors=True, ignore_missing_fields=True)
    records = project.records[mask]
    got = np.column_stack([scan[f"cartesian{a}"] for a in "XYZ"])
    np.testing.assert_array_equal(got, raw_xyz(records) * np.array(SCALES) + np.array(OFFSETS))
    np.testing.assert_array_equal(scan["intensity"], np.ascontiguousarray(records[:, 12:14]).view("<u2").ravel())
    rgb = np.ascontiguousarray(records[:, RGB_AT : RGB_AT + 6]).view("<u2").reshape(-1, 3)
    for i, colour in enumerate(("colorRed", "colorGreen", "colorBlue")):
        np.testing.assert_array_equal(scan[colour], rgb[:, i] // 257)


# Chunks of 97 points: the scan written in many blocks, each decoded, edited and written by
# another process, on every thread or one.
@pytest.mark.parametrize("env", [{"LV_CHUNK": "97"}, {"LV_CHUNK": "97", "RAYON_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}],
                         ids=["small-chunks", "small-chunks-one-thread"])
def test_e57_points_do_not_depend_on_chunks_or_threads(project: Project, tmp_path: Path, env: dict[str, str]) -> None:
    out = tmp_path / "out.e57"
    assert export(project.copc, out, project.job, "e57", "--overlay-in", project.overlay, env=env)["ok"]
    check_e57(out, project, written_mask(project, False))
    assert leftovers(tmp_path) == []


def test_result_line_and_sidecar(project: Project, exported) -> None:
    fmt, keep, out, result = exported
    mask = written_mask(project, keep)
    deleted = 0 if keep else int(np.count_nonzero(~mask))
    assert result["ok"] and result["input_points"] == len(project.expected)
    assert (result["deleted"], result["kept"], result["output"], result["format"]) == (deleted, int(mask.sum()), str(out), fmt)
    assert result["classes_file"] == out.name + ".classes.json"
    codes, counts = np.unique(project.expected[mask], return_counts=True)
    sidecar = (out.parent / result["classes_file"]).read_text(encoding="utf-8")
    assert sidecar == json.dumps({
        "output": out.name, "format": fmt, "input_points": len(project.expected), "output_points": int(mask.sum()),
        "deleted": deleted, "classes": {str(c): int(n) for c, n in zip(codes, counts)},
    }, indent=2, ensure_ascii=False)
    assert leftovers(out.parent) == []


def test_classes_and_coordinates_are_the_replay_of_the_log(project: Project, exported) -> None:
    fmt, keep, out, _ = exported
    mask = written_mask(project, keep)
    want_xyz = raw_xyz(project.records[mask]) * np.array(SCALES) + np.array(OFFSETS)
    if fmt == "e57":
        check_e57(out, project, mask)
        return  # E57 has no class field
    las = laspy.read(out)
    np.testing.assert_array_equal(np.asarray(las.classification), project.expected[mask])
    np.testing.assert_array_equal(np.column_stack([las.X, las.Y, las.Z]), raw_xyz(project.records[mask]))
    np.testing.assert_array_equal(np.column_stack([las.x, las.y, las.z]), want_xyz)
    assert tuple(las.header.scales) == SCALES and tuple(las.header.offsets) == OFFSETS
    assert las.header.point_count == int(mask.sum())
    assert las.header.global_encoding.wkt
    assert [v.record_id for v in las.header.vlrs if v.user_id == "LASF_Projection"] == [2112]
    # Every byte but the class byte travels unchanged.
    rec = np.frombuffer(bytes(las.points.array.data), dtype=np.uint8).reshape(len(las.points), -1).copy()
    rec[:, heskin.OFF_CLASSIFICATION] = project.records[mask][:, heskin.OFF_CLASSIFICATION]
    np.testing.assert_array_equal(rec, project.records[mask])


def test_copc_keeps_the_octree_header_and_vlrs(project: Project, exported) -> None:
    fmt, keep, out, _ = exported
    if fmt != "copc":
        pytest.skip("COPC only")
    src, got = heskin.read_layout(project.copc), heskin.read_layout(out)
    assert got["header_bytes"][:96] == src["header_bytes"][:96]  # signature, ids, date, software
    assert got["scales"] == src["scales"] and got["offsets"] == src["offsets"]
    assert [(v["user_id"], v["record_id"]) for v in got["vlrs"]] == [(v["user_id"], v["record_id"]) for v in src["vlrs"]]
    assert got["copc_info"][:40] == src["copc_info"][:40]
    want_counts = []
    at = 0
    for key, n in NODES:
        sl = written_mask(project, keep)[at : at + n]
        want_counts.append((key, int(sl.sum())))
        at += n
    got_counts = {tuple(nd["key"]): nd["count"] for nd in got["nodes"]} | {tuple(nd["key"]): 0 for nd in got["empty_nodes"]}
    assert got_counts == dict(want_counts)
    with laspy.CopcReader.open(str(out)) as reader:
        pts = reader.query()
    assert len(pts) == int(written_mask(project, keep).sum())
    np.testing.assert_array_equal(np.sort(np.asarray(pts.classification)), np.sort(project.expected[written_mask(project, keep)]))


@pytest.mark.skipif(not HAS_NODE, reason="node missing")
def test_node_readers_open_the_output(project: Project, exported) -> None:
    fmt, keep, out, _ = exported
    mask = written_mask(project, keep)
    if fmt == "copc":
        doc = json.loads(subprocess.run(["node", str(COPC_SCRIPT), str(out)], capture_output=True, text=True,
                                        check=True, timeout=120).stdout)
        hist: dict[str, int] = {}
        for node in doc["nodes"]:
            for code, n in node["classes"].items():
                hist[code] = hist.get(code, 0) + n
        codes, counts = np.unique(project.expected[mask], return_counts=True)
        assert hist == {str(c): int(n) for c, n in zip(codes, counts)}
    elif fmt in ("las", "laz"):
        doc = json.loads(subprocess.run(["node", str(LAZPERF_SCRIPT), str(out)], capture_output=True, text=True,
                                        check=True, timeout=120).stdout)
        las = laspy.read(out)
        assert doc["count"] == len(las.points) == int(mask.sum())
        assert doc["sha256"] == hashlib.sha256(bytes(las.points.array.data)).hexdigest()
    else:
        text = subprocess.run(["node", "--experimental-wasm-modules", "--no-warnings", str(E57_SCRIPT), str(out)],
                              capture_output=True, text=True, check=True, timeout=120).stdout
        xyz = np.loadtxt(text.splitlines(), ndmin=2)[:, :3]
        want = raw_xyz(project.records[mask]) * np.array(SCALES) + np.array(OFFSETS)
        np.testing.assert_allclose(xyz, want, rtol=0, atol=1e-9)

"""Segmentation runs end to end on generated forests: trees found, the file read back and
selected by piece, identical bytes on any thread count, and the refusals."""

import json
import os
import struct
import subprocess
import sys
import weakref
from pathlib import Path

import failure_texts
import laspy
import numpy as np
import pytest
import segment
import tavrel

from .forest_copc import plot_order, score, write_forest

POINTS = 300_000


@pytest.fixture(scope="module")
def forest(tmp_path_factory):
    path = tmp_path_factory.mktemp("forest") / "forest.copc.laz"
    return path, write_forest(path, POINTS)


def grown_tree(seg_path: Path, copc_path: Path, points: int) -> tuple[np.ndarray, int]:
    """Grown tree of every point in plot order (-1 for none), and the number of grown trees."""
    labels = np.asarray(tavrel.read_seg(str(seg_path), points))
    data = seg_path.read_bytes()
    header = json.loads(data[12:12 + int.from_bytes(data[8:12], "little")])
    piece_tree = np.asarray(header["pieceTree"], np.int64)
    tree = np.full(points, -1, np.int64)
    placed = labels != segment.NONE
    tree[placed] = piece_tree[labels[placed]]
    tree[tree >= header["trees"]] = -1
    out = np.empty_like(tree)
    out[plot_order(copc_path)] = tree
    return out, header["trees"]


@pytest.mark.parametrize("sensor, least", [("uav", 0.85), ("slam", 0.85)])
def test_planted_trees_are_found(forest, tmp_path, sensor, least):
    path, plot = forest
    out = tmp_path / "a.seg"
    result = segment.run(str(path), str(out), None, None, {"sensor": sensor})
    assert list(result) == ["ok", "output", "points", "pieces", "trees", "params", "peakMB", "seconds"]
    assert result["output"] == str(out) and result["points"] == POINTS and result["peakMB"] > 0
    found, nfound = grown_tree(out, path, POINTS)
    s = score(plot.tree, found, plot.trees, nfound)
    assert s["tree_precision"] >= 0.95 and s["tree_recall"] >= least and s["point_precision"] >= 0.95


def test_piece_selection_reclassifies_exactly_its_points(forest, tmp_path):
    path, _ = forest
    out = tmp_path / "a.seg"
    segment.run(str(path), str(out))
    labels = np.asarray(tavrel.read_seg(str(out), POINTS))
    ids = [int(labels[labels != segment.NONE][0]), 3]
    C = np.ones(POINTS, np.uint8)
    zeros = np.zeros(POINTS)
    groups = [{"targetClass": 6, "ops": [{"op": "seg", "ids": ids}]}]
    tavrel.apply_groups(zeros, zeros, zeros, zeros, C, [0, 0, 0], groups, labels)
    assert np.array_equal(C == 6, np.isin(labels, ids))


def run_in_process(path: Path, out: Path, threads: int) -> bytes:
    code = "import segment, sys; segment.run(sys.argv[1], sys.argv[2], None, None, {'sensor': 'uav'})"
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, "-c", code, str(path), str(out)], check=True, env=env)
    return out.read_bytes()


def test_same_bytes_on_one_and_many_threads(forest, tmp_path):
    path, _ = forest
    assert run_in_process(path, tmp_path / "1.seg", 1) == run_in_process(path, tmp_path / "8.seg", 8)


def test_progress_lines_only_when_asked(forest, tmp_path, capfd, monkeypatch):
    path, _ = forest
    monkeypatch.delenv("LV_PROC_VERBOSE", raising=False)
    segment.run(str(path), str(tmp_path / "a.seg"))
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("LV_PROC_VERBOSE", "0")
    segment.run(str(path), str(tmp_path / "a.seg"))
    lines = capfd.readouterr().err.splitlines()
    assert [line.split()[1] for line in lines] == ["読み込み", "地上高と間引き", "幹", "塊"]
    assert lines[0].endswith(f"{POINTS:,} 点")


def test_points_are_freed_before_the_graph_phase(forest, tmp_path, monkeypatch):
    """The coordinates (12 bytes a point) are gone by the time the voxel graph, the peak of a
    run, is built: at 100 M points they were 1.2 GB of a 5.8 GB peak."""
    path, _ = forest
    seen = {}
    read_points = segment._run.read_points

    def reading(*args):
        P, C = read_points(*args)
        seen["P"], seen["C"] = weakref.ref(P), weakref.ref(C)
        return P, C

    grid_edges = segment._trees._core.grid_edges

    def edges(*args):
        seen["alive"] = [name for name in ("P", "C") if seen[name]() is not None]
        return grid_edges(*args)

    monkeypatch.setattr(segment._run, "read_points", reading)
    monkeypatch.setattr(segment._trees._core, "grid_edges", edges)
    result = segment.run(str(path), str(tmp_path / "a.seg"))
    assert seen["alive"] == [] and result["trees"] > 0


def test_seg_edits_are_refused_before_reading(tmp_path):
    edit = {"groups": [{"targetClass": 2, "ops": [{"op": "seg", "ids": [1]}]}], "origin": [0, 0, 0]}
    with pytest.raises(ValueError, match="下ごしらえをやり直せません"):
        segment.run(str(tmp_path / "missing.copc.laz"), str(tmp_path / "a.seg"), edit)
    assert list(tmp_path.iterdir()) == []


def _told(error: BaseException, *inputs: Path) -> str:
    return failure_texts.describe(error, failure_texts.ToolFiles(tuple(map(str, inputs))))


def test_overlay_of_another_length_is_refused(forest, tmp_path):
    path, _ = forest
    overlay = tmp_path / "o.ovl"
    tavrel.write_overlay(str(overlay), POINTS + 1, "ground", {}, {}, [], np.ones(POINTS + 1, np.uint8))
    with pytest.raises(ValueError) as err:
        segment.run(str(path), str(tmp_path / "a.seg"), None, str(overlay))
    assert _told(err.value, path, overlay) == "「o.ovl」（分類の結果）を使えません（この点群のものではありません）。分類の処理をやり直してください"


def test_points_short_of_the_header_are_refused(forest, tmp_path, monkeypatch):
    """A reader that ends before the header's count (one point short here) leaves the rest of
    the arrays unset: refused, said of the input."""
    path, _ = forest
    chunk_iterator = laspy.LasReader.chunk_iterator

    def one_short(reader, size):
        chunks = list(chunk_iterator(reader, size))
        yield from chunks[:-1]
        yield chunks[-1][:-1]

    monkeypatch.setattr(laspy.LasReader, "chunk_iterator", one_short)
    with pytest.raises(ValueError) as err:
        segment.run(str(path), str(tmp_path / "a.seg"))
    assert _told(err.value, path) == "「forest.copc.laz」を読めません（途中で切れているか、ヘッダの点数と中身が合いません）"
    assert not (tmp_path / "a.seg").exists()


def test_fifo_input_is_refused_not_waited_on(tmp_path):
    fifo = tmp_path / "in.copc.laz"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="通常のファイルではありません"):
        segment.run(str(fifo), str(tmp_path / "a.seg"))


def _lying(data: bytearray, tmp_path: Path) -> Path:
    path = tmp_path / "damaged.copc.laz"
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize("damage, message", [
    # The count once sized the coordinate array before a point was read (12 TiB here); the
    # nodes are asked first, as every processing route asks them.
    (lambda d: struct.pack_into("<Q", d, 247, 2**40), "ヘッダーの点数が階層の点数の合計と合いません"),
    (lambda d: struct.pack_into("<d", d, 131, 0.0), "scale_x is 0.0"),
    (lambda d: d.__delitem__(slice(len(d) // 2, None)), "階層ページの位置か大きさが正しくありません"),
], ids=["lying-count", "zero-scale", "cut-in-half"])
def test_damaged_input_is_refused_before_anything_is_allocated(forest, tmp_path, damage, message):
    data = bytearray(forest[0].read_bytes())
    damage(data)
    with pytest.raises(ValueError, match=message):
        segment.run(str(_lying(data, tmp_path)), str(tmp_path / "a.seg"))
    assert not (tmp_path / "a.seg").exists()


def cloud(*rows):
    a = np.array(rows, dtype=np.float32).reshape(-1, 4)
    return a[:, :3].copy(), a[:, 3].astype(np.uint8)


@pytest.mark.parametrize("P, cls, params, message", [
    pytest.param(*cloud((1, 1, 5, 1), (2, 2, 9, 1)), None, "地面がありません", id="no ground"),
    pytest.param(*cloud((1, 1, 0, 2)), None, "塊にできる点がありません", id="single ground point"),
    pytest.param(*cloud((1, 1, 0, 2), (1.1, 1.1, 0.2, 1), (1.2, 1, 9, 7), (1, 1.2, 9, 64)), None,
                 "地面から 0.3m 以下", id="only low, noise and deleted points"),
    pytest.param(*cloud((1, 1, 0, 2), (1.1, 1.1, 1.9, 1)), {"hagMin": 2}, "地面から 2m 以下", id="hag written plainly"),
    pytest.param(*cloud((1, 1, 0, 2), (-1, 1, 3, 1)), None, "最小値より小さい", id="below the header minimum"),
    pytest.param(*cloud((1, 1, 0, 2), (np.nan, 1, 3, 1)), None, "NaN", id="NaN coordinate"),
    pytest.param(*cloud((1, 1, 0, 2), (250_000, 1, 3, 1)), None, "範囲が広すぎます", id="beyond the voxel keys"),
    pytest.param(*cloud((1, 1, 0, 2), (150_000, 150_000, 3, 1)), None, "地面格子が大きすぎます",
                 id="ground grid too large"),
])
def test_refused_clouds(P, cls, params, message):
    with pytest.raises(ValueError, match=message):
        segment.segment(P, cls, params)


def test_cloud_without_trunks_is_all_objects():
    rng = np.random.default_rng(0)
    ground = np.column_stack([rng.uniform(0, 10, (500, 2)), np.zeros(500)])
    bush = np.column_stack([rng.uniform(4, 5, (300, 2)), rng.uniform(0.4, 0.9, 300)])
    P = np.concatenate([ground, bush]).astype(np.float32)
    cls = np.concatenate([np.full(500, 2), np.ones(300)]).astype(np.uint8)
    labels, ptree, ppar, ntrees, _ = segment.segment(P, cls)
    assert ntrees == 0 and (labels[:500] == segment.NONE).all()
    assert (labels[500:] != segment.NONE).all() and ptree.min() == 0 and (ppar == -1).all()

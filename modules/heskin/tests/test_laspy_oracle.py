"""laspy as the independent reader: samples from other software, and files heskin writes."""
from __future__ import annotations

from pathlib import Path

import laspy
import numpy as np
import pytest

import heskin
import sample_data

from .copc_files import new_layout, records, write_copc


def _raw(points: laspy.PackedPointRecord | laspy.ScaleAwarePointRecord, point_len: int) -> np.ndarray:
    return np.frombuffer(points.array.tobytes(), dtype=np.uint8).reshape(-1, point_len)


def _ours_by_level(path: Path) -> tuple[dict, dict[int, np.ndarray]]:
    layout = heskin.read_layout(path)
    levels: dict[int, list[np.ndarray]] = {}
    for node, rec in heskin.node_reader(path, layout):
        levels.setdefault(node["key"][0], []).append(rec)
    return layout, {d: np.concatenate(recs) for d, recs in levels.items()}


def _assert_laspy_agrees(path: Path, layout: dict, by_level: dict[int, np.ndarray], everything: np.ndarray) -> None:
    plen = layout["point_len"]
    np.testing.assert_array_equal(_raw(laspy.read(path).points, plen), everything)
    with laspy.CopcReader.open(path) as reader:
        np.testing.assert_array_equal(_raw(reader.query(), plen), everything)
        for level, expected in by_level.items():
            np.testing.assert_array_equal(_raw(reader.query(level=level), plen), expected)


@pytest.mark.parametrize("path", sample_data.cases("las/simple.copc.laz", "las/simple_with_page.copc.laz"))
def test_samples_read_as_laspy_reads_them(path: Path) -> None:
    layout, by_level = _ours_by_level(path)
    everything = np.concatenate([rec for _, rec in heskin.node_reader(path, layout)])
    assert len(everything) == layout["n_points"] == sum(n["count"] for n in layout["nodes"])
    _assert_laspy_agrees(path, layout, by_level, everything)


@pytest.mark.parametrize("pdrf, extra", [(6, 0), (7, 0), (8, 0), (6, 3), (8, 9)])
def test_laspy_reads_what_heskin_writes(tmp_path: Path, pdrf: int, extra: int) -> None:
    # A real octree from the root down, with empty nodes on the way (laspy walks it by key).
    sizes = {(0, 0, 0, 0): 120, (1, 0, 0, 0): 0, (1, 1, 0, 1): 51, (2, 0, 0, 0): 1, (2, 1, 1, 1): 33, (2, 3, 1, 3): 0}
    nodes = [(key, records(pdrf, n, extra, seed=i)) for i, (key, n) in enumerate(sizes.items())]
    path = tmp_path / "ours.copc.laz"
    write_copc(path, new_layout(pdrf, extra), nodes)
    everything = np.concatenate([rec for _, rec in nodes])
    by_level = {d: np.concatenate([rec for key, rec in nodes if key[0] == d]) for d in (0, 1, 2)}
    _assert_laspy_agrees(path, heskin.read_layout(path), by_level, everything)
    header = laspy.read(path).header
    xyz = everything[:, :12].copy().view("<i4").astype(np.float64) * header.scales + header.offsets
    assert header.point_count == len(everything)
    np.testing.assert_array_equal(header.mins, xyz.min(axis=0))
    np.testing.assert_array_equal(header.maxs, xyz.max(axis=0))

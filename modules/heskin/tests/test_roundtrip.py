"""CopcWriter -> read_layout / node_reader gives back exactly the records written."""
from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import heskin

from .copc_files import new_layout, records, split_page, write_copc

# Node sizes: 0 is an empty node. 51 does not divide anything, 1 is the smallest chunk.
SHAPES = {
    "one_node": [17],
    "empties_before_between_after": [0, 0, 51, 0, 1, 0, 200, 0],
    "many_small": [3, 1, 2, 51, 1],
}


@pytest.mark.parametrize("pdrf", [6, 7, 8])
@pytest.mark.parametrize("extra", [0, 5], ids=["no_extra", "extra5"])
@pytest.mark.parametrize("sizes", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("paged", [False, True], ids=["one_page", "paged"])
def test_round_trip_is_byte_identical(tmp_path: Path, pdrf: int, extra: int, sizes: list[int], paged: bool) -> None:
    path = tmp_path / "rt.copc.laz"
    nodes = [((2, i, 0, 1), records(pdrf, n, extra, seed=10 * i + pdrf)) for i, n in enumerate(sizes)]
    stats = write_copc(path, new_layout(pdrf, extra), nodes)
    if paged:
        split_page(path, keep=len(sizes) // 2)
    layout = heskin.read_layout(path)
    full = [(k, r) for k, r in nodes if len(r)]
    assert stats["nodes"] == len(full) and stats["points"] == sum(len(r) for _, r in full)
    assert [n["key"] for n in layout["nodes"]] == [k for k, _ in full]
    assert [e["key"] for e in layout["empty_nodes"]] == [k for k, r in nodes if not len(r)]
    assert layout["n_points"] == stats["points"] and layout["point_len"] == heskin.STD_LEN[pdrf] + extra
    items = list(heskin.node_reader(path, layout))
    assert len(items) == len(full)
    for (node, rec), (key, expected) in zip(items, full):
        assert node["key"] == key and node["count"] == len(expected)
        assert rec.dtype == np.uint8 and rec.flags.c_contiguous and rec.flags.writeable
        np.testing.assert_array_equal(rec, expected)


def test_rewrite_from_read_layout_keeps_header_vlrs_and_info(tmp_path: Path) -> None:
    src, dst = tmp_path / "src.copc.laz", tmp_path / "dst.copc.laz"
    layout = heskin.layout_for_new(7, 36, (0.01,) * 3, (5.0,) * 3, (1, 2, 3), 64.0, 2.0, [heskin.wkt_vlr("WKT")])
    nodes = [((0, 0, 0, 0), records(7, 30, seed=1)), ((1, 0, 0, 0), records(7, 9, seed=2))]
    write_copc(src, layout, nodes)
    read = heskin.read_layout(src)
    w = heskin.CopcWriter(dst, read)
    for node, rec in heskin.node_reader(src, read):
        w.add_node(node["key"], rec[::2])
    w.finish()
    out = heskin.read_layout(dst)
    assert out["header_bytes"][:96] == read["header_bytes"][:96]  # signature, ids, date, software
    assert [(v["user_id"], v["record_id"], v["data"]) for v in out["vlrs"][1:]] == [
        (v["user_id"], v["record_id"], v["data"]) for v in read["vlrs"][1:]
    ]
    assert out["copc_info"][:40] == read["copc_info"][:40] and out["copc_info"][72:] == read["copc_info"][72:]
    got = [rec for _, rec in heskin.node_reader(dst, out)]
    for rec, (_, expected) in zip(got, nodes):
        np.testing.assert_array_equal(rec, expected[::2])

"""node_batches: node_reader's nodes, records and refusals, several nodes decoded at a time."""
from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import heskin

from .copc_files import small_copc
from .test_nodes import MENDED, assert_refused_before_buffers

SIZES = (40, 1, 0, 25, 60)


@pytest.fixture
def copc(tmp_path: Path) -> Path:
    path = tmp_path / "b.copc.laz"
    small_copc(path, pdrf=7, extra=3, sizes=SIZES)
    return path


@pytest.mark.parametrize("budget", [1, 41, 66, 10**9], ids=["node-by-node", "budget-past-first", "budget-inside", "all-at-once"])
def test_batches_hold_node_readers_records_in_order(copc: Path, budget: int) -> None:
    layout = heskin.read_layout(copc)
    batches = list(heskin.node_batches(copc, layout, budget))
    nodes = [node for batch, _ in batches for node in batch]
    assert nodes == layout["nodes"]
    for batch, records in batches:
        assert records.flags.writeable and records.flags.c_contiguous
        assert len(records) == sum(n["count"] for n in batch)
        assert len(batch) == 1 or len(records) <= budget
    want = np.concatenate([rec for _, rec in heskin.node_reader(copc, layout)])
    np.testing.assert_array_equal(np.concatenate([rec for _, rec in batches]), want)


@pytest.mark.parametrize("mutate, message", MENDED.values(), ids=MENDED.keys())
def test_damaged_chunks_are_refused_as_node_reader_refuses_them(tmp_path: Path, mutate: Callable, message: str) -> None:
    path = tmp_path / "n.copc.laz"
    small_copc(path, pdrf=6, extra=4, sizes=(40, 1, 25, 60))
    mutate(path)
    layout = heskin.read_layout(path)
    assert_refused_before_buffers(lambda: heskin.node_batches(path, layout, 10**9), message)

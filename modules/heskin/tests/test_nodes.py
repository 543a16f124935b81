"""node_reader: items of well-formed files, and files whose hierarchy disagrees with the chunks."""
from __future__ import annotations

import os
import struct
import tracemalloc
from collections.abc import Callable, Iterable
from pathlib import Path

import numpy as np
import pytest

import heskin

from .copc_files import page_entries, set_entry, small_copc

SIZES = (40, 1, 25, 60)  # entries 0-3 of the page, keys (1, i, i % 2, 0)


@pytest.fixture
def copc(tmp_path: Path) -> tuple[Path, list]:
    path = tmp_path / "n.copc.laz"
    return path, small_copc(path, pdrf=6, extra=4, sizes=SIZES)


def test_items_are_fresh_arrays_of_the_layout_nodes(copc: tuple[Path, list]) -> None:
    path, nodes = copc
    layout = heskin.read_layout(path)
    items = list(heskin.node_reader(path, layout))
    assert all(node is listed for (node, _), listed in zip(items, layout["nodes"]))
    assert [rec.shape for _, rec in items] == [(n, 34) for n in SIZES]
    items[0][1][:, heskin.OFF_CLASSIFICATION] = 99
    again = list(heskin.node_reader(path, layout))
    for (_, rec), (_, expected) in zip(again, nodes):
        np.testing.assert_array_equal(rec, expected)
    for (_, rec), (_, other) in zip(items[1:], again[1:]):
        np.testing.assert_array_equal(rec, other)


def _open_fds_to(path: Path) -> int:
    fds = os.listdir("/proc/self/fd")
    return sum(1 for fd in fds if os.path.realpath(f"/proc/self/fd/{fd}") == str(path.resolve()))


def test_stopping_early_closes_the_file(copc: tuple[Path, list]) -> None:
    path, _ = copc
    gen = heskin.node_reader(path, heskin.read_layout(path))
    next(gen)
    assert _open_fds_to(path) == 1
    gen.close()
    assert _open_fds_to(path) == 0


def test_missing_file_fails_at_first_item(tmp_path: Path, copc: tuple[Path, list]) -> None:
    layout = heskin.read_layout(copc[0])
    gen = heskin.node_reader(tmp_path / "gone.copc.laz", layout)
    with pytest.raises(FileNotFoundError):
        next(gen)


def _swap_counts(path: Path) -> None:
    set_entry(path, 0, count=SIZES[1])
    set_entry(path, 1, count=SIZES[0])


def _swap_chunks(path: Path) -> None:
    (*_, off0, size0, _c0), (*_, off1, size1, _c1) = page_entries(path)[:2]
    set_entry(path, 0, offset=off1, size=size1)
    set_entry(path, 1, offset=off0, size=size0)


def _entry_field(index: int, field: str, value: Callable[[Path, tuple], int]) -> Callable[[Path], None]:
    def mutate(path: Path) -> None:
        set_entry(path, index, **{field: value(path, page_entries(path)[index])})

    return mutate


def _end(path: Path) -> int:
    return path.stat().st_size


def _chunk_u32(index: int, word: int, change: Callable[[int], int]) -> Callable[[Path], None]:
    """Change uint32 number `word` after the raw first point (34 bytes) of entry index's chunk:
    word 0 is the chunk's point count, words 1-13 its layer sizes (9 of Point14, 4 extra bytes)."""

    def mutate(path: Path) -> None:
        data = bytearray(path.read_bytes())
        at = page_entries(path)[index][4] + 34 + 4 * word
        struct.pack_into("<I", data, at, change(struct.unpack_from("<I", data, at)[0]))
        path.write_bytes(bytes(data))

    return mutate


def _both(*mutations: Callable[[Path], None]) -> Callable[[Path], None]:
    def mutate(path: Path) -> None:
        for m in mutations:
            m(path)

    return mutate


KEY2 = (1, 2, 0, 0)
COUNT_MISMATCH = "節のデータの点数が階層と合いません"
DATA_OUTSIDE = "階層に、ファイルの点データの外を指す節があります"
DAMAGED = "節の圧縮データが壊れています"
MENDED = {
    "counts_swapped": (_swap_counts, COUNT_MISMATCH),
    "chunks_swapped_counts_kept": (_swap_chunks, COUNT_MISMATCH),
    "count_plus_one": (_entry_field(2, "count", lambda p, e: e[6] + 1), COUNT_MISMATCH),
    "count_int32_max": (_entry_field(2, "count", lambda p, e: 2**31 - 1), COUNT_MISMATCH),
    "count_below_minus_one": (_entry_field(2, "count", lambda p, e: -5), "階層に、点数が正しくない節があります"),
    "offset_past_end": (_entry_field(2, "offset", lambda p, e: _end(p) + 100), DATA_OUTSIDE),
    "end_past_end": (_entry_field(2, "size", lambda p, e: _end(p) - e[4] + 1), DATA_OUTSIDE),
    "offset_in_header": (_entry_field(2, "offset", lambda p, e: 10), DATA_OUTSIDE),
    "offset_beyond_uint32": (_entry_field(2, "offset", lambda p, e: 2**40), DATA_OUTSIDE),
    "negative_size": (_entry_field(2, "size", lambda p, e: -1), DATA_OUTSIDE),
    "size_below_first_point": (_entry_field(2, "size", lambda p, e: 20), DATA_OUTSIDE),
    "chunk_count_changed": (_chunk_u32(2, 0, lambda v: 7), COUNT_MISMATCH),
    "chunk_count_huge": (_chunk_u32(2, 0, lambda v: 2**32 - 1), COUNT_MISMATCH),
    "first_layer_4_gib": (_chunk_u32(2, 1, lambda v: 2**32 - 16), DAMAGED),
    "last_layer_one_too_long": (_chunk_u32(2, 13, lambda v: v + 1), DAMAGED),
    # Both counts forged alike: they agree, but no chunk this small holds that many points.
    "both_counts_int32_max": (
        _both(_entry_field(2, "count", lambda p, e: 2**31 - 1), _chunk_u32(2, 0, lambda v: 2**31 - 1)),
        "階層に、データの大きさに収まらない点数の節があります",
    ),
}


@pytest.mark.parametrize("mutate, message", MENDED.values(), ids=MENDED.keys())
def test_hierarchy_that_disagrees_with_chunks_is_refused(copc: tuple[Path, list], mutate: Callable, message: str) -> None:
    path, _ = copc
    mutate(path)
    layout = heskin.read_layout(path)
    assert_refused_before_buffers(lambda: heskin.node_reader(path, layout), message)


def assert_refused_before_buffers(nodes: Callable[[], Iterable], message: str) -> None:
    """Reading all of nodes() ends in a CopcError saying `message`, before any buffer for the
    claimed point count is allocated."""
    tracemalloc.start()
    try:
        with pytest.raises(heskin.CopcError) as err:
            for _ in nodes():
                pass
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert err.value.args == (message,)
    assert peak < 1 << 20


# Whatever is wrong with the record, the reader says it as the check of a COPC file does.
NOT_THE_PAGES = "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"
LAYOUT_FAULTS = {
    "point_len_not_laz_items": lambda layout: layout.update(point_len=30),
    "unknown_item": lambda layout: layout.update(laszip_record_data=layout["laszip_record_data"][:34] + b"\x06\x00"
                                                 + layout["laszip_record_data"][36:]),
    "items_cut": lambda layout: layout.update(laszip_record_data=layout["laszip_record_data"][:38]),
    # lazrs would lay the chunks out as layered all the same (by the items), but a COPC file
    # says so in the compressor field too.
    "not_layered": lambda layout: layout.update(laszip_record_data=b"\x02\x00" + layout["laszip_record_data"][2:]),
}


@pytest.mark.parametrize("change", LAYOUT_FAULTS.values(), ids=LAYOUT_FAULTS.keys())
def test_laz_vlr_must_fit_the_records(copc: tuple[Path, list], change: Callable) -> None:
    path, _ = copc
    layout = heskin.read_layout(path)
    change(layout)
    with pytest.raises(heskin.CopcError) as err:
        next(heskin.node_reader(path, layout))
    assert err.value.args == (NOT_THE_PAGES,)


@pytest.mark.parametrize("ahead", [1, 1 << 30], ids=["node-by-node", "all-nodes-at-once"])
def test_decoding_ahead_keeps_order_and_refuses_in_place(copc: tuple[Path, list], ahead: int,
                                                         monkeypatch: pytest.MonkeyPatch) -> None:
    """However many nodes are decoded together, the records are each node's own, and
    the nodes before a refused one are yielded before the refusal."""
    monkeypatch.setattr(heskin._nodes, "AHEAD_BYTES", ahead)
    path, nodes = copc
    items = list(heskin.node_reader(path, heskin.read_layout(path)))
    for (_, rec), (_, expected) in zip(items, nodes):
        np.testing.assert_array_equal(rec, expected)
        assert rec.flags.c_contiguous and rec.flags.writeable and rec.flags.owndata
    _entry_field(2, "count", lambda p, e: e[6] + 1)(path)
    got = []
    with pytest.raises(heskin.CopcError, match=COUNT_MISMATCH):
        for node, rec in heskin.node_reader(path, heskin.read_layout(path)):
            got.append(len(rec))
    assert got == list(SIZES[:2])

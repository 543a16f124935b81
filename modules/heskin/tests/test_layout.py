"""read_layout and its hierarchy walk on crafted files."""
from __future__ import annotations

import struct
import tracemalloc
from pathlib import Path

import pytest

import heskin

from .copc_files import LASZIP_VLR, copc_info, crafted, entry, slot, vlr

NODE = entry((0, 0, 0, 0), 5000, 100, 10)


def _chain(n_pages: int) -> list[list[bytes]]:
    """Page i points to page i + 1; the last one holds a node."""
    pages = [[entry((i, 0, 0, 0), slot(i + 1), 32, -1)] for i in range(n_pages - 1)]
    return pages + [[NODE]]


def _with(data: bytes, at: int, value: bytes) -> bytes:
    return data[:at] + value + data[at + len(value) :]


OK = crafted([[NODE]])
PAGE_OUT_OF_PLACE = "階層ページの位置か大きさが正しくありません"
NOT_COPC = "COPC ファイルではありません（{}）"
INFO_NOT_FIRST = NOT_COPC.format("最初のレコードが copc 情報ではありません")
# The header and the copc info record that must follow it.
HEAD_AND_INFO = 375 + 54 + 160
PAST_POINTS = "ファイルが壊れています（VLR が点データの位置を越えています）"
CASES = {
    "374_bytes": (OK[:374], NOT_COPC.format("ファイルが短すぎます")),
    "cut_in_copc_info": (OK[: HEAD_AND_INFO - 1], NOT_COPC.format("ファイルが短すぎます")),
    "lowercase_signature": (_with(OK, 0, b"lasf"), NOT_COPC.format("LAS ファイルではありません")),
    # A LAS 1.2 header is 227 bytes: what lies at 375 is no record of it.
    "las_1_2": (_with(OK, 25, bytes([2])), NOT_COPC.format("LAS 1.4 ではありません")),
    "pdrf_1": (_with(OK, 104, bytes([1])), "COPC は PDRF 6-8 が必須: 1"),
    "pdrf_9_with_laz_bit": (_with(OK, 104, bytes([128 | 9])), "COPC は PDRF 6-8 が必須: 9"),
    "no_vlr": (crafted([[NODE]], vlrs=[]), INFO_NOT_FIRST),
    "copc_info_second": (crafted([[NODE]], vlrs=[LASZIP_VLR, vlr(b"copc", 1, copc_info(slot(0), 32))]), INFO_NOT_FIRST),
    "user_id_upper_case": (crafted([[NODE]], vlrs=[vlr(b"COPC", 1, copc_info(slot(0), 32)), LASZIP_VLR]), INFO_NOT_FIRST),
    "user_id_space_padded": (
        crafted([[NODE]], vlrs=[vlr(b"copc" + b" " * 12, 1, copc_info(slot(0), 32)), LASZIP_VLR]),
        INFO_NOT_FIRST,
    ),
    "wrong_record_id": (crafted([[NODE]], vlrs=[vlr(b"copc", 2, copc_info(slot(0), 32)), LASZIP_VLR]), INFO_NOT_FIRST),
    "copc_info_55_bytes": (crafted([[NODE]], vlrs=[vlr(b"copc", 1, bytes(55)), LASZIP_VLR]), INFO_NOT_FIRST),
    "vlr_header_cut": (OK[: HEAD_AND_INFO + 20], NOT_COPC.format("ファイルが途中で切れています")),
    "no_laszip_vlr": (crafted([[NODE]], vlrs=[vlr(b"copc", 1, copc_info(slot(0), 32))]),
                      "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"),
    # The records end where the header places the point data, whatever they or the count say.
    "vlr_count_past_points": (_with(OK, 100, struct.pack("<I", 71)), PAST_POINTS),
    "copc_info_past_points": (_with(OK, 96, struct.pack("<I", HEAD_AND_INFO - 1)), PAST_POINTS),
    "laszip_vlr_past_points": (_with(OK, 96, struct.pack("<I", HEAD_AND_INFO + 54 + 51)), PAST_POINTS),
    "points_inside_the_header": (_with(OK, 96, struct.pack("<I", 227)), PAST_POINTS),
    # The cube places every node: a viewer cannot place them in one without a size.
    **{
        name: (crafted([[NODE]], vlrs=[vlr(b"copc", 1, copc_info(slot(0), 32, cube)), LASZIP_VLR]),
               "COPC の立方体が正しくありません")
        for name, cube in {
            "halfsize_0": (0.0, 0.0, 0.0, 0.0, 0.1),
            "halfsize_nan": (0.0, 0.0, 0.0, float("nan"), 0.1),
            "halfsize_negative": (0.0, 0.0, 0.0, -2.0, 0.1),
            "centre_infinite": (float("inf"), 0.0, 0.0, 1.0, 0.1),
            "spacing_negative": (0.0, 0.0, 0.0, 1.0, -1.0),
        }.items()
    },
    "root_size_0": (crafted([[NODE]], root=(slot(0), 0)), PAGE_OUT_OF_PLACE),
    "root_offset_0": (crafted([[NODE]], root=(0, 32)), PAGE_OUT_OF_PLACE),
    "root_one_past_eof": (crafted([[NODE]], root=(slot(0) + 1, 32)), PAGE_OUT_OF_PLACE),
    "root_48_bytes": (crafted([[NODE, NODE]], root=(slot(0), 48)), PAGE_OUT_OF_PLACE),
    "child_negative_size": (crafted([[entry((0, 0, 0, 0), slot(1), -32, -1)], [NODE]]), PAGE_OUT_OF_PLACE),
    "page_is_own_child": (crafted([[NODE, entry((1, 0, 0, 0), slot(0), 64, -1)]]), "階層ページが循環しています"),
    "page_reached_twice": (
        crafted([[entry((1, 0, 0, 0), slot(1), 32, -1), entry((1, 1, 0, 0), slot(1), 32, -1)], [NODE]]),
        "階層ページが循環しています",
    ),
    # Pages overlapping one another, together more page bytes than the file holds (6144).
    "overlapping_pages": (
        crafted([[entry((1, j, 0, 0), slot(1) + 32 * j, 32 * (32 - j), -1) for j in range(32)], [NODE] * 32]),
        "階層ページが重なっています",
    ),
}


@pytest.mark.parametrize("data, message", CASES.values(), ids=CASES.keys())
def test_read_layout_refuses(tmp_path: Path, data: bytes, message: str) -> None:
    path = tmp_path / "bad.copc.laz"
    path.write_bytes(data)
    with pytest.raises(heskin.CopcError) as err:
        heskin.read_layout(path)
    assert err.value.args == (message,)


def test_a_vlr_count_past_the_points_is_refused_unread(tmp_path: Path) -> None:
    """A count of 2^32 - 1 in a file of 300 MB (sparse) is refused before any record is read,
    in the words of the check, which refuses it alike."""
    path = tmp_path / "counted.copc.laz"
    with open(path, "wb") as f:
        f.write(_with(OK, 100, struct.pack("<I", 2**32 - 1)))
        f.truncate(300_000_000)
    tracemalloc.start()
    try:
        with open(path, "rb") as f, pytest.raises(heskin.CopcError) as err:
            heskin.read_head(f)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert err.value.args == (PAST_POINTS,)
    assert peak < 1 << 20
    with pytest.raises(heskin.CopcError) as checked:
        heskin.check_file(path)
    assert checked.value.args == err.value.args


def test_missing_file_is_an_os_error(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        heskin.read_layout(tmp_path / "none.copc.laz")


ACCEPTED = {
    "pdrf_byte_134": (_with(OK, 104, bytes([134])), "pdrf", 6),
    "pdrf_byte_70": (_with(OK, 104, bytes([70])), "pdrf", 6),
    "record_len_34_kept": (_with(OK, 105, struct.pack("<H", 34)), "point_len", 34),
    "record_len_short_kept": (_with(OK, 105, struct.pack("<H", 20)), "point_len", 20),
    "header_size_400_ignored": (_with(OK, 94, struct.pack("<H", 400)), "vlrs", None),
    "chain_of_65_pages": (crafted(_chain(65)), "nodes", [{"key": (0, 0, 0, 0), "offset": 5000, "size": 100, "count": 10}]),
    # A chain is no cycle: followed at any depth (beyond Python's recursion limit too).
    "chain_of_2000_pages": (crafted(_chain(2000)), "nodes", [{"key": (0, 0, 0, 0), "offset": 5000, "size": 100, "count": 10}]),
}


@pytest.mark.parametrize("data, key, expected", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_read_layout_accepts(tmp_path: Path, data: bytes, key: str, expected: object) -> None:
    path = tmp_path / "ok.copc.laz"
    path.write_bytes(data)
    layout = heskin.read_layout(path)
    if expected is not None:
        assert layout[key] == expected
    assert [v["user_id"] for v in layout["vlrs"]] == ["copc", "laszip encoded"]


def test_layout_fields_and_key_order(tmp_path: Path) -> None:
    path = tmp_path / "ok.copc.laz"
    head = bytearray(heskin.make_header(7, 40, (0.5, 0.25, 0.125), (1.0, 2.0, 3.0)))
    struct.pack_into("<I", head, 107, 77)
    struct.pack_into("<Q", head, 247, 123)
    path.write_bytes(crafted([[NODE]], header=bytes(head)))
    layout = heskin.read_layout(path)
    assert list(layout) == [
        "pdrf", "point_len", "offset_to_point", "n_vlr", "legacy_count", "scales", "offsets",
        "n_points", "header_bytes", "vlrs", "copc_info", "laszip_record_data", "nodes", "empty_nodes",
    ]  # fmt: skip
    assert (layout["pdrf"], layout["point_len"], layout["n_vlr"]) == (7, 40, 2)
    assert (layout["legacy_count"], layout["n_points"]) == (77, 123)
    assert layout["scales"] == (0.5, 0.25, 0.125) and layout["offsets"] == (1.0, 2.0, 3.0)
    assert layout["header_bytes"] == path.read_bytes()[:375]
    assert list(layout["vlrs"][0]) == ["user_id", "record_id", "desc", "data"]
    assert layout["copc_info"] == copc_info(slot(0), 32)
    assert layout["laszip_record_data"] == bytes(52)


def test_vlr_fields(tmp_path: Path) -> None:
    desc = b"described" + bytes(23)
    odd = struct.pack("<H16sHH32s", 7, b"ab\xffc\0\0", 5, 3, desc) + b"xyz"
    zero_padded = vlr(b"copc" + bytes(12), 1, copc_info(slot(0), 32))
    # The LAZ record is the one every reader takes: the first under the user id "laszip encoded"
    # (up to its first zero byte) and record id 22204; another user's record 22204 is none.
    other_user = vlr(b"lazzip encoded", 22204, b"O")
    laz_a, laz_b = vlr(b"laszip encoded\0X", 22204, b"A"), vlr(b"laszip encoded", 22204, b"B")
    path = tmp_path / "vlrs.copc.laz"
    path.write_bytes(crafted([[NODE]], vlrs=[zero_padded, odd, other_user, laz_a, laz_b]))
    layout = heskin.read_layout(path)
    assert layout["vlrs"][1] == {"user_id": "ab\ufffdc", "record_id": 5, "desc": desc, "data": b"xyz"}
    assert layout["laszip_record_data"] == b"A"


def test_vlr_payload_cut_by_end_of_file_is_kept_short(tmp_path: Path) -> None:
    # The last VLR claims 500 bytes, up to where the header places the point data, but the file
    # ends 32 bytes in; those 32 bytes are the root page.
    page_at = 375 + (54 + 160) + len(LASZIP_VLR) + 54
    head = bytearray(heskin.make_header(6, 30, (1, 1, 1), (0, 0, 0)))
    struct.pack_into("<II", head, 96, page_at + 500, 3)
    cut = struct.pack("<H16sHH32s", 0, b"cut", 9, 500, b"")
    body = bytes(head) + vlr(b"copc", 1, copc_info(page_at, 32)) + LASZIP_VLR + cut + NODE
    path = tmp_path / "cut.copc.laz"
    path.write_bytes(body)
    layout = heskin.read_layout(path)
    assert layout["vlrs"][2]["data"] == NODE
    assert len(layout["nodes"]) == 1


def test_walk_lists_nodes_empties_and_children(tmp_path: Path) -> None:
    root = [
        entry((1, 0, 0, 0), 9000, 50, 5),
        entry((1, 1, 0, 0), 0, 0, 0),
        entry((1, 0, 1, 0), slot(1), 96, -1),
        entry((1, 1, 1, 0), 7000, 50, -3),
        entry((1, 0, 0, 1), 7000, 60, 4),
    ]
    child = [entry((2, 0, 0, 0), 8000, 10, 2), entry((2, 1, 0, 0), 0, 0, 0), entry((2, 2, 0, 0), 7000, 70, 1)]
    path = tmp_path / "walk.copc.laz"
    path.write_bytes(crafted([root, child]))
    layout = heskin.read_layout(path)
    # Sorted by offset, stable: the two 7000 entries of the root page keep their order, then the child's.
    assert [(n["key"], n["count"]) for n in layout["nodes"]] == [
        ((1, 1, 1, 0), -3),
        ((1, 0, 0, 1), 4),
        ((2, 2, 0, 0), 1),
        ((2, 0, 0, 0), 2),
        ((1, 0, 0, 0), 5),
    ]
    assert list(layout["nodes"][0]) == ["key", "offset", "size", "count"]
    assert layout["empty_nodes"] == [{"key": (1, 1, 0, 0)}, {"key": (2, 1, 0, 0)}]


def test_page_ending_at_end_of_file_is_read(tmp_path: Path) -> None:
    path = tmp_path / "end.copc.laz"
    data = crafted([[NODE]])
    path.write_bytes(data)
    assert slot(0) + 32 == len(data)
    assert len(heskin.read_layout(path)["nodes"]) == 1

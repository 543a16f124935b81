"""check_file on a sound two-node file and on each fault a reader cannot follow, one field
changed at a time (the program's copy of a COPC input refuses the same faults in the same
words: app/tests/commands/import_commands_test.cpp)."""
from __future__ import annotations

import os
import re
import struct
from collections.abc import Callable
from pathlib import Path

import pytest

import heskin

from .copc_files import new_layout, records, root_page, set_entry, write_copc


def _sound(path: Path) -> None:
    write_copc(path, new_layout(6), [((0, 0, 0, 0), records(6, 50)), ((1, 0, 0, 0), records(6, 20, seed=1))])


def _header(at: int, fmt: str, value: object) -> Callable[[Path], None]:
    def change(path: Path) -> None:
        data = bytearray(path.read_bytes())
        struct.pack_into(fmt, data, at, value)
        path.write_bytes(bytes(data))
    return change


def _key(index: int, key: tuple[int, int, int, int]) -> Callable[[Path], None]:
    def change(path: Path) -> None:
        data = bytearray(path.read_bytes())
        struct.pack_into("<4i", data, root_page(path)[0] + 32 * index, *key)
        path.write_bytes(bytes(data))
    return change


# The LAZ record follows the "copc" info record; the hierarchy is the one EVLR.
LASZIP_VLR = heskin.LAS_HEADER_SIZE_14 + heskin.VLR_HDR + heskin.COPC_INFO_VLR_SIZE
EVLR_OUTSIDE = "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）"
LAZ_MISMATCH = "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）"
DATA_OUTSIDE = "階層に、ファイルの点データの外を指す節があります"
OUTSIDE_CUBE = "階層に、立方体の外を指す節があります"


def _evlr_length(length: int) -> Callable[[Path], None]:
    def change(path: Path) -> None:
        data = bytearray(path.read_bytes())
        struct.pack_into("<Q", data, struct.unpack_from("<Q", data, 235)[0] + 20, length)
        path.write_bytes(bytes(data))
    return change


def _evlr_byte(at: int, value: int) -> Callable[[Path], None]:
    def change(path: Path) -> None:
        data = bytearray(path.read_bytes())
        data[struct.unpack_from("<Q", data, 235)[0] + at] = value
        path.write_bytes(bytes(data))
    return change


FAULTS = {
    "not a LAS file": (_header(0, "4s", b"LASG"), "COPC ファイルではありません（LAS ファイルではありません）"),
    "LAS 1.2": (_header(25, "B", 2), "COPC ファイルではありません（LAS 1.4 ではありません）"),
    "header size 400": (_header(94, "<H", 400), "COPC ファイルではありません（見出しの長さが違います）"),
    "copc record second": (_header(heskin.LAS_HEADER_SIZE_14 + 18, "<H", 2),
                           "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"),
    "point format 3": (_header(104, "B", 0x80 | 3), "COPC で使えない点レコード形式です: 3"),
    "points not compressed": (_header(104, "B", 6), "点データが LAZ で圧縮されていません"),
    "record length short of the format": (_header(105, "<H", 29), "点レコード長が形式 6 に足りません"),
    "point count forged to 2^40": (_header(247, "<Q", 2**40), "ヘッダーの点数が階層の点数の合計と合いません"),
    "scale 0": (_header(139, "<d", 0.0), "y の縮尺が正の数ではありません"),
    "scale NaN": (_header(147, "<d", float("nan")), "z の縮尺が正の数ではありません"),
    "scale negative": (_header(131, "<d", -0.01), "x の縮尺が正の数ではありません"),
    "offset infinite": (_header(155, "<d", float("inf")), "x の原点が数ではありません"),
    "bounds NaN": (_header(179, "<d", float("nan")), "ヘッダーの範囲が数ではありません"),
    "cube without size": (_header(heskin.LAS_HEADER_SIZE_14 + heskin.VLR_HDR + 24, "<d", 0.0),
                          "COPC の立方体の大きさが正の数ではありません"),
    "point data past the end": (_header(96, "<I", 2**32 - 1), "COPC ファイルではありません（ファイルが途中で切れています）"),
    "no VLRs": (_header(100, "<I", 0), "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"),
    "VLRs past the points": (_header(100, "<I", 1000), "ファイルが壊れています（VLR が点データの位置を越えています）"),
    "no LAZ record": (_header(LASZIP_VLR + 18, "<H", 1), "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"),
    "LAZ record under another user": (_header(LASZIP_VLR + 2, "6s", b"lazzip"), "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"),
    "copc record's user id with a byte past its padding": (_header(heskin.LAS_HEADER_SIZE_14 + 2 + 8, "B", ord("x")),
                                                           "COPC ファイルではありません（最初のレコードが copc 情報ではありません）"),
    "a VLR name that is no text": (_header(LASZIP_VLR + 2 + 3, "B", 0xFF), "ファイルが壊れています（VLR の名前が読めません）"),
    "an EVLR name that is no text": (_evlr_byte(2 + 1, 0xFF), "ファイルが壊れています（EVLR の名前が読めません）"),
    "LAZ record of another record length": (_header(LASZIP_VLR + heskin.VLR_HDR + 36, "<H", 34), LAZ_MISMATCH),
    "LAZ record not layered": (_header(LASZIP_VLR + heskin.VLR_HDR, "<H", 2), LAZ_MISMATCH),
    "LAZ chunks of a fixed size": (_header(LASZIP_VLR + heskin.VLR_HDR + 12, "<I", 50000), LAZ_MISMATCH),
    "LAZ item of version 2": (_header(LASZIP_VLR + heskin.VLR_HDR + 38, "<H", 2), LAZ_MISMATCH),
    "LAZ record of a format 1 item": (_header(LASZIP_VLR + heskin.VLR_HDR + 34, "<H", 6), LAZ_MISMATCH),
    "LAZ record's items cut short": (_header(LASZIP_VLR + heskin.VLR_HDR + 32, "<H", 1000), LAZ_MISMATCH),
    "EVLR past the end": (_header(235, "<Q", 2**40), EVLR_OUTSIDE),
    "EVLR count beyond the file": (_header(243, "<I", 2**20), EVLR_OUTSIDE),
    "EVLR longer than the file": (_evlr_length(2**40), EVLR_OUTSIDE),
    "root page past the end": (_header(heskin.LAS_HEADER_SIZE_14 + heskin.VLR_HDR + 40, "<Q", 2**40),
                               "COPC ファイルではありません（ファイルが途中で切れています）"),
    "node count 2^31 - 1": (lambda p: set_entry(p, 1, count=2**31 - 1), "階層に、データの大きさに収まらない点数の節があります"),
    "node count negative": (lambda p: set_entry(p, 1, count=-5), "階層に、点数が正しくない節があります"),
    "data past the end": (lambda p: set_entry(p, 1, offset=os.path.getsize(p)), DATA_OUTSIDE),
    "data in the header": (lambda p: set_entry(p, 1, offset=8), DATA_OUTSIDE),
    "data of no size": (lambda p: set_entry(p, 1, size=0), DATA_OUTSIDE),
    "key outside its depth": (_key(1, (1, 2, 0, 0)), OUTSIDE_CUBE),
    "key of negative depth": (_key(1, (-1, 0, 0, 0)), OUTSIDE_CUBE),
    "key too deep to place": (_key(1, (31, 0, 0, 0)), OUTSIDE_CUBE),
    "no root": (_key(0, (1, 1, 1, 1)), "階層に根の節がありません"),
}


@pytest.mark.parametrize("change, message", FAULTS.values(), ids=FAULTS.keys())
def test_faults_a_reader_cannot_follow_are_refused(tmp_path: Path, change, message: str) -> None:
    path = tmp_path / "f.copc.laz"
    _sound(path)
    heskin.check_file(path)
    change(path)
    with pytest.raises(heskin.CopcError, match="^" + re.escape(message) + "$"):
        heskin.check_file(path)


def test_a_node_beyond_the_readers_own_limit(tmp_path: Path) -> None:
    path = tmp_path / "f.copc.laz"
    _sound(path)
    layout = heskin.read_layout(path)
    heskin.check_layout(layout, os.path.getsize(path), max_node_points=50)
    with pytest.raises(heskin.CopcError, match="^階層に、一度に読み込める数より多くの点を持つ節があります$"):
        heskin.check_layout(layout, os.path.getsize(path), max_node_points=49)

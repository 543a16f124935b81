"""check_layout on a sound two-node file and on each fault a reader cannot follow, one field
changed at a time (the program's copy of a COPC input refuses the same faults)."""
from __future__ import annotations

import os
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


FAULTS = {
    "point count forged to 2^40": (_header(247, "<Q", 2**40), "ヘッダーの点数 1099511627776 が階層の点数の合計 70 と合いません"),
    "scale 0": (_header(139, "<d", 0.0), "y の縮尺 0 が正の数ではありません"),
    "scale NaN": (_header(147, "<d", float("nan")), "z の縮尺 nan が正の数ではありません"),
    "offset infinite": (_header(155, "<d", float("inf")), "x の原点 inf が数ではありません"),
    "node count 2^31 - 1": (lambda p: set_entry(p, 1, count=2**31 - 1), "階層の節 1-0-0-0 の点数 2147483647 がデータの大きさ"),
    "node count negative": (lambda p: set_entry(p, 1, count=-5), "階層の節 1-0-0-0 の点数 -5 が不正です"),
    "data past the end": (lambda p: set_entry(p, 1, offset=os.path.getsize(p)), "階層の節 1-0-0-0 のデータ"),
    "data in the header": (lambda p: set_entry(p, 1, offset=8), "階層の節 1-0-0-0 のデータ（8〜"),
    "data of no size": (lambda p: set_entry(p, 1, size=0), "階層の節 1-0-0-0 のデータ"),
    "key outside its depth": (_key(1, (1, 2, 0, 0)), "階層の節 1-2-0-0 が立方体の外です"),
    "key of negative depth": (_key(1, (-1, 0, 0, 0)), "階層の節 -1-0-0-0 が立方体の外です"),
    "key too deep to place": (_key(1, (31, 0, 0, 0)), "階層の節 31-0-0-0 が立方体の外です"),
    "no root": (_key(0, (1, 1, 1, 1)), "階層に根の節がありません"),
}


@pytest.mark.parametrize("change, message", FAULTS.values(), ids=FAULTS.keys())
def test_faults_a_reader_cannot_follow_are_refused(tmp_path: Path, change, message: str) -> None:
    path = tmp_path / "f.copc.laz"
    _sound(path)
    heskin.check_layout(heskin.read_layout(path), os.path.getsize(path))
    change(path)
    with pytest.raises(heskin.CopcError, match="^" + message.replace("(", r"\(")):
        heskin.check_layout(heskin.read_layout(path), os.path.getsize(path))


def test_a_node_beyond_the_readers_own_limit(tmp_path: Path) -> None:
    path = tmp_path / "f.copc.laz"
    _sound(path)
    layout = heskin.read_layout(path)
    heskin.check_layout(layout, os.path.getsize(path), max_node_points=50)
    with pytest.raises(heskin.CopcError, match="^階層の節 0-0-0-0 の点数 50 が不正です$"):
        heskin.check_layout(layout, os.path.getsize(path), max_node_points=49)

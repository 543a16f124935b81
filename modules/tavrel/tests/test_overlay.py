import json
import struct

import numpy as np
import pytest

from tavrel import OVERLAY_MAGIC, OVERLAY_VERSION, read_overlay, write_overlay

NODES = [["0-0-0-0", 0, 2], ["1-0-0-0", 2, 1]]


def frame(header: bytes, body: bytes, magic: bytes = b"PCOV", version: int = 1) -> bytes:
    return magic + struct.pack("<II", version, len(header)) + header + body


class TestWrite:
    def test_bytes_as_the_page_reads_them(self, tmp_path):
        path = tmp_path / "overlay.ovl"
        write_overlay(str(path), 3, "ground", {"名前": "地面", "cell": 1.0}, {2: 2, 1: 1}, NODES, np.array([2, 1, 2], np.uint8))
        header = (
            '{"points": 3, "op": "ground", "params": {"名前": "地面", "cell": 1.0}, '
            '"classes": {"2": 2, "1": 1}, "nodes": [["0-0-0-0", 0, 2], ["1-0-0-0", 2, 1]]}'
        ).encode("utf-8")
        assert path.read_bytes() == frame(header, b"\x02\x01\x02")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["overlay.ovl"]

    def test_round_trip(self, tmp_path):
        path = str(tmp_path / "o.ovl")
        classes = np.arange(300, dtype=np.uint8)
        write_overlay(path, 300, "dedup", {"voxel": 0.01}, {"2": 300}, NODES, classes)
        got = read_overlay(path)
        assert set(got) == {"points", "op", "params", "classes", "nodes", "array"}
        assert (got["points"], got["op"], got["params"], got["nodes"]) == (300, "dedup", {"voxel": 0.01}, NODES)
        assert got["array"].dtype == np.uint8
        np.testing.assert_array_equal(got["array"], classes)

    def test_zero_points(self, tmp_path):
        path = tmp_path / "o.ovl"
        write_overlay(str(path), 0, "bake", {}, {}, [], np.zeros(0, np.uint8))
        header = b'{"points": 0, "op": "bake", "params": {}, "classes": {}, "nodes": []}'
        assert path.read_bytes() == frame(header, b"")
        assert read_overlay(str(path))["array"].size == 0

    def test_float_count_and_wider_class_type(self, tmp_path):
        path = str(tmp_path / "o.ovl")
        write_overlay(path, 4.0, "ground", {}, {}, [], np.array([2, 7, 64, 65], dtype=np.int16))
        got = read_overlay(path)
        assert type(got["points"]) is int and got["points"] == 4
        assert got["array"].tolist() == [2, 7, 64, 65]

    def test_array_is_read_only(self, tmp_path):
        path = str(tmp_path / "o.ovl")
        write_overlay(path, 2, "ground", {}, {}, [], np.array([1, 2], np.uint8))
        arr = read_overlay(path)["array"]
        with pytest.raises(ValueError):
            arr[0] = 5

    def test_stale_temporary_is_overwritten(self, tmp_path):
        path = tmp_path / "o.ovl"
        (tmp_path / "o.ovl.tmp").write_bytes(b"x" * 1000)
        write_overlay(str(path), 1, "bake", {}, {}, [], np.array([9], np.uint8))
        assert read_overlay(str(path))["array"].tolist() == [9]
        assert not (tmp_path / "o.ovl.tmp").exists()

    @pytest.mark.parametrize(
        "classes",
        [np.zeros(2, np.uint8), np.zeros(4, np.uint8), np.zeros((3, 1), np.uint8)],
        ids=["short", "long", "two-dimensional"],
    )
    def test_refuses_class_array_not_matching_points(self, tmp_path, classes):
        path = tmp_path / "o.ovl"
        path.write_bytes(b"old")
        with pytest.raises(ValueError, match="オーバーレイのクラス配列が点数と合わない"):
            write_overlay(str(path), 3, "ground", {}, {}, [], classes)
        assert path.read_bytes() == b"old"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["o.ovl"]

    def test_unencodable_header_touches_no_file(self, tmp_path):
        with pytest.raises(TypeError):
            write_overlay(str(tmp_path / "o.ovl"), 1, "ground", {"bad": object()}, {}, [], np.zeros(1, np.uint8))
        assert list(tmp_path.iterdir()) == []

    @pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")], ids=["nan", "inf", "-inf"])
    def test_non_finite_header_value_is_refused_and_touches_no_file(self, tmp_path, value):
        with pytest.raises(ValueError, match="JSON にできない数値"):
            write_overlay(str(tmp_path / "o.ovl"), 1, "ground", {"cell": [1.0, value]}, {}, [], np.zeros(1, np.uint8))
        assert list(tmp_path.iterdir()) == []

    def test_failed_rename_keeps_target_and_removes_temporary(self, tmp_path):
        target = tmp_path / "o.ovl"
        target.mkdir()
        (target / "inside").write_bytes(b"keep")
        with pytest.raises(OSError):
            write_overlay(str(target), 1, "ground", {}, {}, [], np.zeros(1, np.uint8))
        assert (target / "inside").read_bytes() == b"keep"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["o.ovl"]


GOOD_HEADER = b'{"points": 2, "op": "ground"}'

# (id, file bytes, exception type, message)
MALFORMED = [
    ("empty", b"", ValueError, "不正なオーバーレイファイル（magic不一致）"),
    ("short", b"PC", ValueError, "不正なオーバーレイファイル（magic不一致）"),
    ("wrong-magic", frame(GOOD_HEADER, b"\x01\x02", magic=b"PCSG"), ValueError, "不正なオーバーレイファイル（magic不一致）"),
    ("version-2", frame(GOOD_HEADER, b"\x01\x02", version=2), ValueError, "未対応のオーバーレイバージョン: 2"),
    ("cut-in-version", b"PCOV\x01\x00", ValueError, "オーバーレイファイルが途中で切れている"),
    ("cut-in-header-length", b"PCOV\x01\x00\x00\x00\x10", ValueError, "オーバーレイファイルが途中で切れている"),
    ("cut-in-header", frame(GOOD_HEADER, b"")[:-5], ValueError, "オーバーレイファイルが途中で切れている"),
    ("trailing-byte", frame(GOOD_HEADER, b"\x01\x02\x03"), ValueError, "オーバーレイファイルが途中で切れているか、ヘッダーの点数と中身が合いません"),
    ("missing-byte", frame(GOOD_HEADER, b"\x01"), ValueError, "オーバーレイファイルが途中で切れているか、ヘッダーの点数と中身が合いません"),
    ("not-json", frame(b"{points: 2}", b"\x01\x02"), json.JSONDecodeError, None),
    ("not-utf8", frame(b'{"op": "\xff"}', b""), UnicodeDecodeError, None),
    ("not-an-object", frame(b"[2]", b"\x01\x02"), ValueError, "オーバーレイのヘッダーが JSON オブジェクトではない"),
    ("no-points", frame(b'{"op": "ground"}', b"\x01\x02"), KeyError, None),
]


@pytest.mark.parametrize(("data", "error", "message"), [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
def test_refuses_malformed_file(tmp_path, data, error, message):
    path = tmp_path / "bad.ovl"
    path.write_bytes(data)
    with pytest.raises(error) as err:
        read_overlay(str(path))
    if message is not None:
        assert str(err.value) == message


def test_array_key_of_the_header_is_replaced(tmp_path):
    path = tmp_path / "o.ovl"
    path.write_bytes(frame(b'{"points": 1, "array": [1, 2, 3]}', b"\x07"))
    assert read_overlay(str(path))["array"].tolist() == [7]


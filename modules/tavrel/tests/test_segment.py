import json
import os
import re
import struct
from pathlib import Path

import numpy as np
import pytest

from tavrel import SEG_MAGIC, SEG_NONE, load_seg_for, read_overlay, read_seg

SEG_OP_GROUP = {"targetClass": 5, "ops": [{"op": "seg", "ids": [3]}]}
LASSO_GROUP = {"ops": [{"op": "all"}]}


def seg_bytes(header: dict | bytes, labels, *, magic: bytes = b"PCSG", version: int = 1) -> bytes:
    text = header if isinstance(header, bytes) else json.dumps(header).encode("utf-8")
    body = np.asarray(labels, dtype="<u4").tobytes()
    return magic + struct.pack("<II", version, len(text)) + text + body


def seg_file(path: Path, labels, points=None, **kw) -> Path:
    n = len(labels) if points is None else points
    path.write_bytes(seg_bytes({"points": n, "pieces": 2, "trees": []}, labels, **kw))
    return path


class TestReadSeg:
    def test_labels_in_file_order(self, tmp_path):
        labels = [0, 3, SEG_NONE, 3, 70000]
        arr = read_seg(str(seg_file(tmp_path / "s.seg", labels)), 5)
        assert arr.dtype == np.dtype("<u4") and arr.shape == (5,)
        assert arr.tolist() == labels

    def test_written_with_the_module_constants(self, tmp_path):
        path = tmp_path / "s.seg"
        path.write_bytes(SEG_MAGIC + struct.pack("<II", 1, 13) + b'{"points": 1}' + struct.pack("<I", SEG_NONE))
        assert read_seg(str(path), 1).tolist() == [4294967295]

    def test_read_only(self, tmp_path):
        arr = read_seg(str(seg_file(tmp_path / "s.seg", [1, 2])), 2)
        with pytest.raises(ValueError):
            arr[0] = 9

    def test_mapped_not_copied(self, tmp_path):
        path = seg_file(tmp_path / "s.seg", np.arange(1000))
        arr = read_seg(str(path), 1000)
        assert isinstance(arr, np.memmap)
        assert arr[999] == 999

    @pytest.mark.parametrize("version", [0, 2, 77])
    def test_any_version_is_read(self, tmp_path, version):
        path = seg_file(tmp_path / "s.seg", [4, 5], version=version)
        assert read_seg(str(path), 2).tolist() == [4, 5]

    def test_extra_labels_ignored(self, tmp_path):
        path = seg_file(tmp_path / "s.seg", [1, 2, 3, 4], points=2)
        assert read_seg(str(path), 2).tolist() == [1, 2]

    @pytest.mark.parametrize(
        ("stored", "given"),
        [(1000.0, 1000), (1000, 1000.0), (1000, np.int64(1000)), (1000, "1000")],
        ids=["stored-float", "given-float", "given-int64", "given-text"],
    )
    def test_point_counts_compared_as_integers(self, tmp_path, stored, given):
        path = tmp_path / "s.seg"
        path.write_bytes(seg_bytes({"points": stored}, np.zeros(1000)))
        assert read_seg(str(path), given).shape == (1000,)

    def test_zero_points(self, tmp_path):
        assert read_seg(str(seg_file(tmp_path / "s.seg", [])), 0).shape == (0,)


# (id, file bytes, points asked, exception type, message)
MALFORMED = [
    ("empty", b"", 1, ValueError, "塊ファイルではありません"),
    ("short", b"PCS", 1, ValueError, "塊ファイルではありません"),
    ("overlay-magic", seg_bytes({"points": 1}, [1], magic=b"PCOV"), 1, ValueError, "塊ファイルではありません"),
    ("cut-in-fields", b"PCSG\x01\x00\x00\x00\x05", 1, ValueError, "塊ファイルが途中で切れている"),
    ("cut-in-header", seg_bytes({"points": 1}, [])[:-3], 1, ValueError, "塊ファイルが途中で切れている"),
    ("more-points", seg_bytes({"points": 1000}, np.zeros(1000)), 999, ValueError, "この点群のものではありません"),
    ("float-count-of-other-points", seg_bytes({"points": 10.0}, np.zeros(10)), 9, ValueError, "この点群のものではありません"),
    ("too-few-labels", seg_bytes({"points": 4}, [1, 2, 3]), 4, ValueError, "塊ファイルが途中で切れていて、点の数だけの塊番号がありません"),
    ("not-json", seg_bytes(b"{points: 1}", [1]), 1, json.JSONDecodeError, None),
    ("not-utf8", seg_bytes(b'{"a": "\xff"}', [1]), 1, UnicodeDecodeError, None),
    ("not-an-object", seg_bytes(b"[1]", [1]), 1, ValueError, "塊ファイルのヘッダーが JSON オブジェクトではない"),
    ("no-points", seg_bytes({"pieces": 1}, [1]), 1, KeyError, None),
]


def _fifo(folder: Path) -> str:
    os.mkfifo(folder / "p")
    return str(folder / "p")


@pytest.mark.parametrize("read", [lambda p: read_seg(p, 1), read_overlay], ids=["segments", "overlay"])
@pytest.mark.parametrize("make", [_fifo, lambda d: str(d), lambda d: "/dev/zero"], ids=["fifo", "folder", "device"])
def test_readers_refuse_what_is_not_a_file(tmp_path, read, make):
    # A segment path naming a FIFO held the processing tool for ever.
    path = make(tmp_path)
    with pytest.raises(ValueError, match=f"^通常のファイルではありません: {re.escape(path)}$"):
        read(path)


@pytest.mark.parametrize(
    ("data", "points", "error", "message"), [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED]
)
def test_read_seg_refuses(tmp_path, data, points, error, message):
    path = tmp_path / "bad.seg"
    path.write_bytes(data)
    with pytest.raises(error) as err:
        read_seg(str(path), points)
    if message is not None:
        assert str(err.value) == message


class TestLoadSegFor:
    @pytest.mark.parametrize(
        "edit",
        [
            None,
            {},
            {"groups": None, "seg": "absent.seg"},
            {"groups": [], "seg": "absent.seg"},
            {"groups": [LASSO_GROUP], "seg": "absent.seg"},
        ],
        ids=["none", "empty", "null-groups", "no-groups", "no-seg-op"],
    )
    def test_no_piece_selection_opens_no_file(self, tmp_path, monkeypatch, edit):
        monkeypatch.chdir(tmp_path)
        assert load_seg_for(edit, 10) is None

    @pytest.mark.parametrize(
        "edit",
        [{"groups": [LASSO_GROUP, SEG_OP_GROUP]}, {"groups": [SEG_OP_GROUP], "seg": None}, {"groups": [SEG_OP_GROUP], "seg": ""}],
        ids=["missing", "null", "empty"],
    )
    def test_piece_selection_without_segment_file(self, edit):
        with pytest.raises(ValueError) as err:
            load_seg_for(edit, 10)
        assert str(err.value) == "塊の選択で行った編集がありますが、塊ファイル（.seg）が見つかりません"

    def test_loads_labels_for_piece_selection(self, tmp_path):
        path = seg_file(tmp_path / "s.seg", [3, 1, 3])
        arr = load_seg_for({"groups": [LASSO_GROUP, SEG_OP_GROUP], "seg": str(path), "origin": [0, 0, 0]}, 3)
        assert arr.tolist() == [3, 1, 3]

    def test_named_file_missing(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            load_seg_for({"groups": [SEG_OP_GROUP], "seg": str(tmp_path / "absent.seg")}, 3)

    def test_count_checked_against_points_read(self, tmp_path):
        path = seg_file(tmp_path / "s.seg", [3, 1, 3])
        with pytest.raises(ValueError, match="^この点群のものではありません$"):
            load_seg_for({"groups": [SEG_OP_GROUP], "seg": str(path)}, 4)

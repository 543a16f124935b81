import struct
from pathlib import Path

import heskin
import numpy as np
import pytest

import sample_data
from tavrel import hierarchy_node_slices, parse_copc_hierarchy, write_overlay

INFO_AT = 375 + 54
PAGES_AT = INFO_AT + 160
COUNT_MISMATCH = "ヘッダーの点数が階層の点数の合計と合いません"


def entry(key, offset: int, size: int, count: int) -> bytes:
    return struct.pack("<4iQii", *key, offset, size, count)


def hierarchy_file(
    path: Path,
    pages: list[list],
    *,
    root: tuple[int, int] | None = None,
    user: bytes = b"copc",
    record_id: int = 1,
    center=(10.0, 20.0, 30.0),
    halfsize: float = 64.0,
) -> Path:
    """A COPC-shaped file with no point data: header, first record, info, then
    `pages` back to back where the header places the point data. A page entry is
    (key, offset, size, count) or ("page", j), a reference to page j."""
    offs, at = [], PAGES_AT
    for p in pages:
        offs.append(at)
        at += 32 * len(p)
    body = b""
    for p in pages:
        for e in p:
            body += entry((9, 9, 9, 9), offs[e[1]], 32 * len(pages[e[1]]), -1) if e[0] == "page" else entry(*e)
    if root is None:
        root = (offs[0], 32 * len(pages[0]))
    head = bytearray(heskin.make_header(6, 30, (0.01, 0.01, 0.01), (0.0, 0.0, 0.0)))
    struct.pack_into("<II", head, 96, PAGES_AT, 1)
    record = struct.pack("<H16sHH32s", 0, user, record_id, 160, b"")
    info = struct.pack("<5d2Q", *center, halfsize, 1.0, *root) + bytes(104)
    path.write_bytes(bytes(head) + record + info + body)
    return path


class TestParse:
    def test_centre_halfsize_and_nodes_with_points(self, tmp_path):
        path = hierarchy_file(
            tmp_path / "h.copc.laz",
            [[((0, 0, 0, 0), 5000, 100, 7), ((1, 0, 0, 0), 0, 0, 0), ((1, 1, 0, 0), 5100, 50, 3), ((2, 0, 0, 0), 1, 1, -2)]],
        )
        centre, halfsize, nodes = parse_copc_hierarchy(str(path))
        assert centre == (10.0, 20.0, 30.0) and halfsize == 64.0
        assert nodes == [((0, 0, 0, 0), 5000, 100, 7), ((1, 1, 0, 0), 5100, 50, 3)]

    def test_child_page_walked_where_its_reference_stands(self, tmp_path):
        a, b, c = ((1, 0, 0, 0), 900, 10, 1), ((1, 1, 0, 0), 910, 10, 1), ((2, 0, 0, 0), 920, 10, 1)
        path = hierarchy_file(tmp_path / "h.copc.laz", [[a, ("page", 1), b], [c]])
        assert [n[0] for n in parse_copc_hierarchy(str(path))[2]] == [a[0], c[0], b[0]]

    # A chain is no cycle: followed at any depth, beyond Python's recursion limit too.
    @pytest.mark.parametrize("n_pages", [65, 66, 3000])
    def test_chain_of_pages_is_read(self, tmp_path, n_pages):
        pages = [[("page", i + 1)] for i in range(n_pages - 1)] + [[((64, 0, 0, 0), 9000, 10, 4)]]
        path = hierarchy_file(tmp_path / "h.copc.laz", pages)
        assert parse_copc_hierarchy(str(path))[2] == [((64, 0, 0, 0), 9000, 10, 4)]


class TestNodeSlices:
    def test_order_and_starts_follow_chunk_offsets(self, tmp_path):
        path = hierarchy_file(
            tmp_path / "h.copc.laz",
            [[((1, 0, 0, 0), 900, 10, 5), ((0, 0, 0, 0), 500, 10, 7), ((1, 1, 0, 0), 700, 10, 3)]],
        )
        expected = [["0-0-0-0", 0, 7], ["1-1-0-0", 7, 3], ["1-0-0-0", 10, 5]]
        assert hierarchy_node_slices(str(path), 15) == expected

    @pytest.mark.parametrize("total", [np.int64(15), np.uint32(15), 15.0], ids=["int64", "uint32", "float"])
    def test_total_of_another_type(self, tmp_path, total):
        path = hierarchy_file(tmp_path / "h.copc.laz", [[((0, 0, 0, 0), 500, 10, 15)]])
        assert hierarchy_node_slices(str(path), total) == [["0-0-0-0", 0, 15]]

    def test_equal_offsets_keep_walk_order(self, tmp_path):
        path = hierarchy_file(tmp_path / "h.copc.laz", [[((1, 1, 0, 0), 500, 10, 2), ((1, 0, 0, 0), 500, 10, 3)]])
        assert hierarchy_node_slices(str(path), 5) == [["1-1-0-0", 0, 2], ["1-0-0-0", 2, 3]]

    def test_no_node_with_points(self, tmp_path):
        path = hierarchy_file(tmp_path / "h.copc.laz", [[((0, 0, 0, 0), 0, 0, 0)]])
        assert hierarchy_node_slices(str(path), 0) == []
        with pytest.raises(ValueError) as err:
            hierarchy_node_slices(str(path), 12)
        assert str(err.value) == COUNT_MISMATCH

    def test_sum_must_match_points_read(self, tmp_path):
        path = hierarchy_file(tmp_path / "h.copc.laz", [[((0, 0, 0, 0), 500, 10, 7), ((1, 0, 0, 0), 600, 10, 3)]])
        with pytest.raises(ValueError) as err:
            hierarchy_node_slices(str(path), 11)
        assert str(err.value) == COUNT_MISMATCH


def _laz_first(path: Path) -> Path:
    hierarchy_file(path, [[((0, 0, 0, 0), 500, 10, 1)]], user=b"laszip encoded", record_id=22204)
    return path


def _bytes(data: bytes):
    def make(path: Path) -> Path:
        path.write_bytes(data)
        return path

    return make


def _pages(pages, **kw):
    return lambda path: hierarchy_file(path, pages, **kw)


NODE = ((0, 0, 0, 0), 500, 10, 1)
LOOP = "階層ページが循環しています"
OUT_OF_PLACE = "階層ページの位置か大きさが正しくありません"
NOT_COPC = "COPC ファイルではありません（{}）"
INFO_NOT_FIRST = NOT_COPC.format("最初のレコードが copc 情報ではありません")
SHORT = NOT_COPC.format("ファイルが短すぎます")


def _las_1_2(path: Path) -> Path:
    """A LAS 1.2 header of 227 bytes and its one record: 375 bytes in lies no record."""
    hierarchy_file(path, [[NODE]], user=b"laszip encoded", record_id=22204)
    data = bytearray(path.read_bytes())
    data[25] = 2
    struct.pack_into("<H", data, 94, 227)
    path.write_bytes(bytes(data[:227] + data[375:]) + bytes(1000))
    return path


# (id, file maker, error type, message): what is no COPC file is refused as heskin refuses
# it, a fault of the pages in the words of failure_texts.copc_faults.
REFUSED = [
    ("empty", _bytes(b""), heskin.CopcError, SHORT),
    ("not-las", _bytes(b"LASX" + bytes(1000)), heskin.CopcError, NOT_COPC.format("LAS ファイルではありません")),
    ("lower-case-signature", _bytes(b"lasf" + bytes(1000)), heskin.CopcError, NOT_COPC.format("LAS ファイルではありません")),
    ("las-1-2", _las_1_2, heskin.CopcError, NOT_COPC.format("LAS 1.4 ではありません")),
    ("laz-record-first", _laz_first, heskin.CopcError, INFO_NOT_FIRST),
    ("copc-record-id-2", _pages([[NODE]], record_id=2), heskin.CopcError, INFO_NOT_FIRST),
    # Read as text, a user id that is none is no "copc".
    ("user-id-not-utf8", _pages([[NODE]], user=b"co\xffpc"), heskin.CopcError, INFO_NOT_FIRST),
    ("cut-in-record-header", _bytes(b"LASF" + bytes(400)), heskin.CopcError, SHORT),
    ("cut-in-info", _bytes((b"LASF" + bytes(371) + struct.pack("<H16sH34x", 0, b"copc", 1))[:500]), heskin.CopcError, SHORT),
    ("page-lists-itself", _pages([[NODE, ("page", 0)]]), ValueError, LOOP),
    ("page-reached-twice", _pages([[("page", 1), ("page", 1)], [NODE]]), ValueError, LOOP),
    # Pages overlapping one another, together more page bytes than the file holds.
    ("overlapping-pages",
     _pages([[NODE] * 40, [((9, 9, 9, j), PAGES_AT + 32 * j, 32 * (40 - j), -1) for j in range(40)]],
            root=(PAGES_AT + 32 * 40, 32 * 40)),
     ValueError, "階層ページが重なっています"),
    ("root-size-0", _pages([[NODE]], root=(PAGES_AT, 0)), ValueError, OUT_OF_PLACE),
    ("root-offset-0", _pages([[NODE]], root=(0, 32)), ValueError, OUT_OF_PLACE),
    ("page-past-end", _pages([[NODE]], root=(PAGES_AT + 1, 32)), ValueError, OUT_OF_PLACE),
    ("page-of-48-bytes", _pages([[NODE, NODE]], root=(PAGES_AT, 48)), ValueError, OUT_OF_PLACE),
    ("huge-child-page", _pages([[((9, 9, 9, 9), PAGES_AT, 2**31 - 1, -1)]]), ValueError, OUT_OF_PLACE),
]


@pytest.mark.parametrize(("make", "error", "message"), [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refuses(tmp_path, make, error, message):
    path = make(tmp_path / "bad.copc.laz")
    with pytest.raises(error) as err:
        hierarchy_node_slices(str(path), 1)
    assert str(err.value) == message


# Agreement with heskin's node reader: slices name the nodes in the order, and
# with the point counts, that its points come out.


def heskin_order(path: Path) -> list[list]:
    layout = heskin.read_layout(path)
    out, start = [], 0
    for node, rec in heskin.node_reader(path, layout):
        out.append(["-".join(map(str, node["key"])), start, len(rec)])
        start += len(rec)
    assert start == layout["n_points"]
    return out


def write_copc(path: Path, sizes: list[int], seed: int = 0) -> Path:
    rng = np.random.default_rng(seed)
    plen = heskin.STD_LEN[6]
    layout = heskin.layout_for_new(6, plen, (0.01, 0.01, 0.01), (0.0, 0.0, 0.0), (0, 0, 0), 100.0, 1.0)
    w = heskin.CopcWriter(path, layout)
    for i, n in enumerate(sizes):
        rec = rng.integers(0, 256, size=(n, plen), dtype=np.uint8)
        rec[:, heskin.OFF_GPSTIME : heskin.OFF_GPSTIME + 8] = np.zeros(n, "<f8").view(np.uint8).reshape(n, 8)
        w.add_node((1 + i // 8, i % 8 % 2, i % 8 // 2 % 2, i % 8 // 4), rec)
    w.finish()
    return path


def move_tail_to_child_page_first(path: Path, keep: int) -> None:
    """Rewrites the hierarchy as a root page whose first entry points at a child
    page holding all but the first `keep` entries: the walk then meets later
    chunks first."""
    data = bytearray(path.read_bytes())
    off, size = struct.unpack_from("<QQ", data, INFO_AT + 40)
    page = data[off : off + size]
    first, rest = page[: keep * 32], page[keep * 32 :]
    child_at = len(data)
    data += rest
    root_at = len(data)
    data += entry((9, 9, 9, 9), child_at, len(rest), -1) + first
    struct.pack_into("<QQ", data, INFO_AT + 40, root_at, len(first) + 32)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "sizes",
    [[1], [40, 0, 25, 1, 60], [3, 0, 0, 7, 11, 2, 5, 8, 13, 1]],
    ids=["one-node", "with-empty-node", "two-levels"],
)
def test_generated_file_agrees_with_heskin(tmp_path, sizes):
    path = write_copc(tmp_path / "g.copc.laz", sizes)
    assert hierarchy_node_slices(str(path), sum(sizes)) == heskin_order(path)


def test_child_page_first_still_in_chunk_order(tmp_path):
    path = write_copc(tmp_path / "g.copc.laz", [4, 9, 0, 2, 6])
    move_tail_to_child_page_first(path, 2)
    walk = [n[0] for n in parse_copc_hierarchy(str(path))[2]]
    assert walk[0] == (1, 1, 1, 0)  # the child page's first node comes first in the walk
    assert hierarchy_node_slices(str(path), 21) == heskin_order(path)


@pytest.mark.parametrize("path", sample_data.cases("las/simple.copc.laz", "las/simple_with_page.copc.laz"))
def test_sample_agrees_with_heskin(path):
    expected = heskin_order(path)
    assert hierarchy_node_slices(str(path), expected[-1][1] + expected[-1][2]) == expected


def test_overlay_node_ranges_hold_each_nodes_classes(tmp_path):
    """The page reads an overlay node by node: the class bytes of a slice are
    the classes of that node's points as heskin yields them."""
    path = write_copc(tmp_path / "g.copc.laz", [5, 0, 12, 3, 9])
    move_tail_to_child_page_first(path, 2)
    layout = heskin.read_layout(path)
    per_node = {
        "-".join(map(str, node["key"])): rec[:, heskin.OFF_CLASSIFICATION].copy()
        for node, rec in heskin.node_reader(path, layout)
    }
    classes = np.concatenate(list(per_node.values()))
    slices = hierarchy_node_slices(str(path), classes.size)
    ovl = tmp_path / "overlay.ovl"
    write_overlay(str(ovl), classes.size, "bake", {}, {}, slices, classes)
    data = ovl.read_bytes()
    body = 12 + struct.unpack_from("<I", data, 8)[0]
    for key, start, count in slices:
        got = np.frombuffer(data, np.uint8, count, body + start)
        np.testing.assert_array_equal(got, per_node[key])

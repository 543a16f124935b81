"""The import check (check_file, held to what the page loads from one node) and the program's
copy of a single COPC input (lumivex-cmd run_import) on the same damaged headers and
hierarchies: both take or refuse each file, and a refusal gives the same reason in the same
words, the user's, without offsets, sizes or node keys."""
from __future__ import annotations

import json
import os
import struct
import subprocess
from collections.abc import Callable
from pathlib import Path

import pytest

import heskin

from .copc_files import entry, root_page, set_entry
from .test_sound import LASZIP_VLR, LAZ_MISMATCH, _header, _key, _sound

CLI = Path(__file__).resolve().parents[3] / "build" / "app" / "src" / "cli" / "lumivex-cmd"
pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")
# The most points the page loads from one node (commands/copc_file.hpp, ovitra's check of a
# copied input).
VIEWER_NODE_POINTS = 4_000_000
INFO = heskin.LAS_HEADER_SIZE_14 + heskin.VLR_HDR
PAGE_OUT_OF_PLACE = "階層ページの位置か大きさが正しくありません"
DATA_OUTSIDE = "階層に、ファイルの点データの外を指す節があります"
OUTSIDE_CUBE = "階層に、立方体の外を指す節があります"
SPACING = "COPC の点の間隔が 0 以上の数ではありません"
# Hierarchy pages the page follows at most.
MAX_PAGES = 100_000


def _child_page(offset: Callable[[Path], int], size: Callable[[Path], int]) -> Callable[[Path], None]:
    """The second entry of the root page made a link to a child page."""
    return lambda p: set_entry(p, 1, offset=offset(p), size=size(p), count=-1)


def _dense(path: Path) -> None:
    set_entry(path, 1, size=10, count=10 * heskin.MAX_POINTS_PER_BYTE + 1)


def _chain(pages: int, link_key: tuple[int, int, int, int] = (1, 1, 1, 1)) -> Callable[[Path], None]:
    """The root page copied to the end of the file with one more entry, a link under
    `link_key` to a chain of `pages` one-entry pages (each linking the next, the last holding
    an empty node), so that the hierarchy has pages + 1 pages."""
    def change(path: Path) -> None:
        off, size = root_page(path)
        data = bytearray(path.read_bytes())
        first = len(data)
        data += b"".join(entry((1, 1, 1, 1), first + 32 * (i + 1), 32, -1) for i in range(pages - 1))
        data += entry((1, 1, 1, 1), 0, 0, 0)
        root_at = len(data)
        data += data[off : off + size] + entry(link_key, first, 32, -1)
        struct.pack_into("<QQ", data, INFO + 40, root_at, size + 32)
        path.write_bytes(bytes(data))
    return change


# (change of a sound two-node COPC file, the reason both give; None: both take the file)
ROWS: dict[str, tuple[Callable[[Path], None], str | None]] = {
    "sound": (lambda p: None, None),
    "LAZ record's user id cut at its first zero byte": (_header(LASZIP_VLR + 2 + 15, "B", ord("X")), None),
    "not a LAS file": (_header(0, "4s", b"LASG"), "COPC ファイルではありません（LAS ファイルではありません）"),
    "LAS 1.2": (_header(25, "B", 2), "COPC ファイルではありません（LAS 1.4 ではありません）"),
    "scale 0": (_header(139, "<d", 0.0), "y の縮尺が正の数ではありません"),
    "cube without size": (_header(INFO + 24, "<d", 0.0), "COPC の立方体の大きさが正の数ではありません"),
    "spacing 0": (_header(INFO + 32, "<d", 0.0), None),
    "spacing negative": (_header(INFO + 32, "<d", -0.5), SPACING),
    "spacing NaN": (_header(INFO + 32, "<d", float("nan")), SPACING),
    "spacing infinite": (_header(INFO + 32, "<d", float("inf")), SPACING),
    "no LAZ record": (_header(LASZIP_VLR + 18, "<H", 1), "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"),
    "LAZ record under another user": (_header(LASZIP_VLR + 2, "6s", b"lazzip"),
                                      "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）"),
    "LAZ record saying compressor 2": (_header(LASZIP_VLR + heskin.VLR_HDR, "<H", 2), LAZ_MISMATCH),
    # lazrs would read 30 layers of extra bytes, the page Point14's 9.
    "LAZ record of extra bytes only": (_header(LASZIP_VLR + heskin.VLR_HDR + 34, "<H", 14), LAZ_MISMATCH),
    "EVLR past the end": (_header(235, "<Q", 2**40),
                          "ファイルが壊れているか途中で切れています（EVLR がファイルの外を指しています）"),
    "root page offset 0": (_header(INFO + 40, "<Q", 0), PAGE_OUT_OF_PLACE),
    "root page size 0": (_header(INFO + 48, "<Q", 0), PAGE_OUT_OF_PLACE),
    "root page of 48 bytes": (_header(INFO + 48, "<Q", 48), PAGE_OUT_OF_PLACE),
    "root page past the end": (_header(INFO + 40, "<Q", 2**40), "COPC ファイルではありません（ファイルが途中で切れています）"),
    "child page past the end": (_child_page(os.path.getsize, lambda p: 32), PAGE_OUT_OF_PLACE),
    "child page at offset 0": (_child_page(lambda p: 0, lambda p: 32), PAGE_OUT_OF_PLACE),
    "page that is its own child": (_child_page(lambda p: root_page(p)[0], lambda p: root_page(p)[1]),
                                   "階層ページが循環しています"),
    "child page linked under a key inside its depth": (_chain(1), None),
    "child page linked under a key outside its depth": (_chain(1, (1, 2, 0, 0)), OUTSIDE_CUBE),
    "child page linked under a negative depth": (_chain(1, (-1, 0, 0, 0)), OUTSIDE_CUBE),
    "child page linked under a depth too deep to place": (_chain(1, (31, 0, 0, 0)), OUTSIDE_CUBE),
    "as many pages as the page follows": (_chain(MAX_PAGES - 1), None),
    "one page more than the page follows": (_chain(MAX_PAGES), "階層ページが多すぎます"),
    "node key outside its depth": (_key(1, (1, 2, 0, 0)), OUTSIDE_CUBE),
    "node count negative": (lambda p: set_entry(p, 1, count=-5), "階層に、点数が正しくない節があります"),
    "node count beyond one load": (lambda p: set_entry(p, 1, count=VIEWER_NODE_POINTS + 1),
                                   "階層に、一度に読み込める数より多くの点を持つ節があります"),
    "node data past the end": (lambda p: set_entry(p, 1, offset=os.path.getsize(p)), DATA_OUTSIDE),
    "node data in the header": (lambda p: set_entry(p, 1, offset=8), DATA_OUTSIDE),
    "node data of no size": (lambda p: set_entry(p, 1, size=0), DATA_OUTSIDE),
    "node count beyond its data": (_dense, "階層に、データの大きさに収まらない点数の節があります"),
    "no root": (_key(0, (1, 1, 1, 1)), "階層に根の節がありません"),
    "header point count": (_header(247, "<Q", 2**40), "ヘッダーの点数が階層の点数の合計と合いません"),
}


def _copy(path: Path, tmp_path: Path) -> subprocess.CompletedProcess:
    args = {"inputs": [str(path)], "projectPath": str(tmp_path / "p.pcproj")}
    return subprocess.run([str(CLI), "run_import", json.dumps(args)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "XDG_CACHE_HOME": str(tmp_path / "cache")})


@pytest.mark.parametrize("change, reason", ROWS.values(), ids=ROWS.keys())
def test_the_check_and_the_copy_give_one_reason(change: Callable[[Path], None], reason: str | None,
                                                tmp_path: Path) -> None:
    path = tmp_path / "scan.copc.laz"
    _sound(path)
    change(path)
    copied = _copy(path, tmp_path)
    if reason is None:
        heskin.check_file(path, VIEWER_NODE_POINTS)
        assert copied.returncode == 0 and json.loads(copied.stdout)["ok"] is True, copied.stderr
        return
    with pytest.raises(heskin.CopcError) as err:
        heskin.check_file(path, VIEWER_NODE_POINTS)
    assert err.value.args == (reason,)
    assert (copied.returncode, copied.stderr.strip()) == (1, f"コピー失敗: scan.copc.laz: {reason}")

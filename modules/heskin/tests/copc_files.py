"""Small COPC files for the tests: written with heskin's writer, or crafted byte by byte."""
from __future__ import annotations

import struct
from collections.abc import Sequence
from pathlib import Path

import numpy as np

import heskin

SCALES: tuple[float, float, float] = (0.01, 0.01, 0.001)
OFFSETS: tuple[float, float, float] = (1000.0, -2000.0, 10.0)

Key = tuple[int, int, int, int]


def records(pdrf: int, n: int, extra: int = 0, seed: int = 0) -> np.ndarray:
    """n random records of format pdrf with extra bytes; GPS times finite, returns 1-15."""
    rng = np.random.default_rng(seed)
    plen = heskin.STD_LEN[pdrf] + extra
    rec = rng.integers(0, 256, size=(n, plen), dtype=np.uint8)
    gps = rng.uniform(1e8, 2e8, n).astype("<f8")
    rec[:, heskin.OFF_GPSTIME : heskin.OFF_GPSTIME + 8] = gps.view(np.uint8).reshape(n, 8)
    return rec


def new_layout(pdrf: int, extra: int = 0, legacy_count: int = 0) -> dict:
    layout = heskin.layout_for_new(pdrf, heskin.STD_LEN[pdrf] + extra, SCALES, OFFSETS, (0, 0, 0), 100.0, 1.0)
    layout["legacy_count"] = legacy_count
    return layout


def write_copc(path: Path, layout: dict, nodes: Sequence[tuple[Key, np.ndarray]]) -> dict:
    w = heskin.CopcWriter(path, layout)
    for key, rec in nodes:
        w.add_node(key, rec)
    return w.finish()


def points_copc(path: Path, nodes: Sequence[tuple[Key, np.ndarray]], center: Sequence[float], half: float,
                scale: float = 0.01) -> Path:
    """A COPC file (format 6, offsets 0, class 2, single returns) of the nodes (key, real x, y, z
    rows) in that order, in the octree of (center, half): whether each point lies in its node's
    cube is the caller's to choose. The header's bounds are those of the points."""
    layout = heskin.layout_for_new(6, heskin.STD_LEN[6], (scale,) * 3, (0.0,) * 3, center, half, 2 * half / 128)
    written = []
    for key, xyz in nodes:
        rec = np.zeros((len(xyz), heskin.STD_LEN[6]), dtype=np.uint8)
        stored = np.round(np.asarray(xyz) / scale).astype("<i4")
        rec[:, heskin.OFF_X:heskin.OFF_X + 12] = stored.view(np.uint8).reshape(len(xyz), 12)
        rec[:, heskin.OFF_RETURN_FLAGS] = 0x11
        rec[:, heskin.OFF_CLASSIFICATION] = 2
        written.append((key, rec))
    write_copc(path, layout, written)
    return path


def small_copc(path: Path, pdrf: int = 6, extra: int = 0, sizes: Sequence[int] = (40, 1, 25, 60)) -> list:
    """A file of one node per size (0 = empty node); returns the (key, records) written."""
    nodes = [((1, i, i % 2, 0), records(pdrf, n, extra, seed=i)) for i, n in enumerate(sizes)]
    write_copc(path, new_layout(pdrf, extra), nodes)
    return nodes


def root_page(path: Path) -> tuple[int, int]:
    """(offset, size) of the root hierarchy page, from the COPC info VLR."""
    info = heskin.read_layout(path)["copc_info"]
    return struct.unpack_from("<QQ", info, 40)


def entry(key: Key, offset: int, size: int, count: int) -> bytes:
    return struct.pack("<4iQii", *key, offset, size, count)


def split_page(path: Path, keep: int) -> None:
    """Turn the file's one hierarchy page into a root page of its first `keep` entries plus
    an entry for a child page (appended at the end of the file) holding the rest."""
    off, size = root_page(path)
    data = bytearray(path.read_bytes())
    page = data[off : off + size]
    first, rest = page[: keep * 32], page[keep * 32 :]
    child_at = len(data)
    data += rest
    root_at = len(data)
    # The pointer carries the key of the child page's first node, the root of its subtree.
    child_key = struct.unpack_from("<4i", rest) if rest else (9, 9, 9, 9)
    data += first + entry(child_key, child_at, len(rest), -1)
    struct.pack_into("<QQ", data, heskin.LAS_HEADER_SIZE_14 + heskin.VLR_HDR + 40, root_at, len(first) + 32)
    path.write_bytes(bytes(data))


def set_entry(path: Path, index: int, *, offset: int | None = None, size: int | None = None,
              count: int | None = None) -> None:
    """Overwrite fields of entry `index` of the root hierarchy page in place."""
    off, _ = root_page(path)
    data = bytearray(path.read_bytes())
    at = off + 32 * index
    d, x, y, z, old_offset, old_size, old_count = struct.unpack_from("<4iQii", data, at)
    struct.pack_into(
        "<4iQii", data, at, d, x, y, z,
        old_offset if offset is None else offset,
        old_size if size is None else size,
        old_count if count is None else count,
    )  # fmt: skip
    path.write_bytes(bytes(data))


def page_entries(path: Path) -> list[tuple[int, ...]]:
    off, size = root_page(path)
    return list(struct.iter_unpack("<4iQii", path.read_bytes()[off : off + size]))


# Crafted files: header, VLRs, zero padding up to where the header places the point data,
# then hierarchy pages in fixed 1 KiB slots.
PAGES_AT: int = 4096
SLOT: int = 1024


def slot(i: int) -> int:
    return PAGES_AT + i * SLOT


def vlr(user_id: bytes, record_id: int, data: bytes) -> bytes:
    return struct.pack("<H16sHH32s", 0, user_id, record_id, len(data), b"") + data


def copc_info(root_off: int, root_size: int, cube: tuple[float, ...] = (0.0, 0.0, 0.0, 1.0, 0.1)) -> bytes:
    """The info record: centre x, y, z, half size and spacing, then the root page."""
    info = bytearray(heskin.COPC_INFO_VLR_SIZE)
    struct.pack_into("<5d", info, 0, *cube)
    struct.pack_into("<QQ", info, 40, root_off, root_size)
    return bytes(info)


LASZIP_VLR: bytes = vlr(b"laszip encoded", heskin.LASZIP_VLR_RECORD_ID, bytes(52))


def crafted(
    pages: Sequence[Sequence[bytes]] = ((),),
    *,
    root: tuple[int, int] | None = None,
    vlrs: Sequence[bytes] | None = None,
    header: bytes | None = None,
) -> bytes:
    """Bytes of a COPC-shaped file: pages[i] (lists of entries) lies at slot(i); the root
    page is slot 0 unless `root` says otherwise; vlrs default to COPC info + LAZ VLR."""
    if root is None:
        root = (slot(0), 32 * len(pages[0]))
    if vlrs is None:
        vlrs = [vlr(b"copc", 1, copc_info(*root)), LASZIP_VLR]
    head = bytearray(header or heskin.make_header(6, 30, SCALES, OFFSETS))
    struct.pack_into("<II", head, 96, PAGES_AT, len(vlrs))
    data = bytearray(head) + b"".join(vlrs)
    assert len(data) <= PAGES_AT
    data += bytes(PAGES_AT - len(data))
    for i, page in enumerate(pages):
        body = b"".join(page)
        assert len(body) <= SLOT
        if i < len(pages) - 1:
            body += bytes(SLOT - len(body))
        data += body
    return bytes(data)

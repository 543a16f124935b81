"""Build inputs made readable by laspy, and split into square column tiles on disk.

A tile file "t_<ix>_<iy><tag>.las" holds one source's points of tile (ix, iy), as the source
stores them and in source order, so a tile's files read in input order give its points in
input order. A worker process decodes the source a chunk ahead (heskin.chunks_of); the split
groups each chunk's records by tile in one parallel pass and appends each group as raw
records; only the headers go through laspy.
"""
from __future__ import annotations

import io
import os
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing
from typing import Any

import heskin
import numpy as np
import safe_files

from . import _core
from ._e57 import e57_to_las
from ._errors import BrandelError, reading
from ._octree import _threads

# Tile files kept open at once while splitting; the others are reopened to append. Far
# below the usual limit of 1024 open files, whatever the number of tiles.
OPEN_TILES_MAX: int = 128
# Threads writing tile files at once: copies into the page cache run side by side.
_WRITERS_MAX: int = 8


def _ensure_las(src: str, workdir: str, idx: int) -> str:
    """`src` itself when it is LAS or LAZ; else (an E57 file) its conversion to "in<idx>.las"
    in workdir, read a bounded chunk at a time."""
    if src.lower().endswith((".las", ".laz")):
        return src
    os.makedirs(workdir, exist_ok=True)
    out = os.path.join(workdir, f"in{idx}.las")
    with reading(src):
        e57_to_las(src, out)
    return out


class _TileFiles:
    """The tile files of one split: the source's header, then its records as they come, written
    raw; at most OPEN_TILES_MAX files open, least recently used closed first, a closed one
    reopened to append. Each header is written again at the end, with the tile's point count,
    bounds and counts by return, as laspy would have written them."""

    def __init__(self, outdir: str, tag: str, source: Any) -> None:
        self.outdir, self.tag = outdir, tag
        self.header = self._new_header(source)
        self.blank = self._header_bytes()
        self.returns = return_field(self.header.point_format)
        self.paths: dict[tuple[int, int], str] = {}
        self.open: OrderedDict[tuple[int, int], int] = OrderedDict()
        # Per tile: points, smallest and largest stored X, Y, Z, points by return number.
        self.stats: dict[tuple[int, int], list[Any]] = {}

    def write(self, grouped: np.ndarray, keys: np.ndarray, starts: np.ndarray, counts: np.ndarray,
              pool: ThreadPoolExecutor) -> None:
        """One chunk's records grouped by tile (split_by_tile's result) appended to their
        files, up to OPEN_TILES_MAX files written at once on the pool's threads."""
        from pointstages import _core as records_core

        width = grouped.shape[1]
        flat = grouped.reshape(-1)
        groups = list(zip(keys.tolist(), starts.tolist(), counts.tolist()))
        for window in range(0, len(groups), OPEN_TILES_MAX):
            writes = []
            for key, start, count in groups[window:window + OPEN_TILES_MAX]:
                tile = (key >> 32, key & 0xFFFFFFFF)
                writes.append(pool.submit(_write_all, self._fd(tile), grouped[start:start + count]))
                part = records_core.record_stats(flat[start * width:(start + count) * width], width, count,
                                                 *self.returns, 1)
                stats = self.stats.setdefault(tile, [0, np.array(part["lows"]), np.array(part["highs"]),
                                                     np.zeros(16, dtype=np.int64)])
                stats[0] += count
                np.minimum(stats[1], part["lows"], out=stats[1])
                np.maximum(stats[2], part["highs"], out=stats[2])
                stats[3] += part["returns"]
            for done in writes:
                done.result()

    def _fd(self, tile: tuple[int, int]) -> int:
        """The tile's open file, created (with the blank header) or reopened to append."""
        fd = self.open.pop(tile, None)
        if fd is None:
            if len(self.open) >= OPEN_TILES_MAX:
                os.close(self.open.popitem(last=False)[1])
            path = self.paths.get(tile)
            if path is None:
                path = os.path.join(self.outdir, f"t_{tile[0]}_{tile[1]}{self.tag}.las")
                fd = safe_files.create_exclusive(path)
                self.paths[tile] = path
                self.open[tile] = fd
                _write_all(fd, self.blank)
            else:
                # Not O_APPEND, with which finish()'s header, written at 0, would land at the end.
                fd = os.open(path, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
                os.lseek(fd, 0, os.SEEK_END)
        self.open[tile] = fd
        return fd

    def finish(self) -> None:
        """Every tile's header, with what its points say."""
        scales, offsets = np.asarray(self.header.scales), np.asarray(self.header.offsets)
        by_return = len(self.header.number_of_points_by_return)
        for tile, (count, lo, hi, returns) in self.stats.items():
            self.header.point_count = count
            self.header.mins = lo.astype(np.float64) * scales + offsets
            self.header.maxs = hi.astype(np.float64) * scales + offsets
            self.header.number_of_points_by_return = returns[1:by_return + 1].astype(np.uint64)
            fd = self.open.get(tile)
            if fd is None:
                fd = self.open[tile] = os.open(self.paths[tile], os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            os.pwrite(fd, self._header_bytes(), 0)

    def _header_bytes(self) -> bytes:
        out = io.BytesIO()
        self.header.write_to(out)
        return out.getvalue()

    @staticmethod
    def _new_header(src: Any) -> Any:
        import laspy

        header = laspy.LasHeader(version=src.version, point_format=src.point_format)
        header.scales = src.scales
        header.offsets = src.offsets
        for vlr in src.vlrs:
            # A COPC source's own octree records describe that file only (laspy refuses them).
            if (vlr.user_id or "").strip() != "copc":
                header.vlrs.append(vlr)
        return header

    def close(self) -> None:
        """Close every open file, oldest first; a failure to close one is ignored."""
        while self.open:
            try:
                os.close(self.open.popitem(last=False)[1])
            except OSError:
                pass


def return_field(point_format: Any) -> tuple[int, int, int]:
    """Where a laspy point format keeps the return number: (byte, mask, lowest bit), as the
    records core's record_stats takes it."""
    from pointstages.las.dims import subfields

    byte, mask, low = subfields(point_format.id)["return_number"]
    return point_format.dtype().fields[byte][1], mask, low


def _write_all(fd: int, data: Any) -> None:
    view = memoryview(data).cast("B")
    while len(view):
        view = view[os.write(fd, view):]


def tile_las(src: str, outdir: str, origin_x: float, origin_y: float, length: float, ntiles: int,
             chunk: int = 1000000, tag: str = "", out_scales: Any = None, out_offsets: Any = None
             ) -> list[tuple[int, int, str]]:
    """Split `src` into one LAS file per tile of the ntiles × ntiles grid (at most
    SPLIT_TILES_MAX a side); [(ix, iy, path)] ascending.

    With out_scales and out_offsets, a point's tile is chosen from its coordinate as the output
    will store it, by the octree's own cell formula."""
    import laspy

    if not 1 <= ntiles <= _core.SPLIT_TILES_MAX:
        raise BrandelError(f"タイル数 {ntiles} は 1 以上 {_core.SPLIT_TILES_MAX} 以下が必要です")
    os.makedirs(outdir, exist_ok=True)
    snap = (None, None) if out_scales is None else (tuple(float(v) for v in out_scales[:2]),
                                                      tuple(float(v) for v in out_offsets[:2]))
    threads = _threads(None)
    files: _TileFiles | None = None
    try:
        with reading(src):
            with laspy.open(safe_files.open_regular(src)) as reader:
                header = reader.header
            files = _TileFiles(outdir, tag, header)
            scales = tuple(float(v) for v in header.scales[:2])
            offsets = tuple(float(v) for v in header.offsets[:2])
            # Read in a process of its own: the next chunk is decoded while this one is cut, into
            # one array for every chunk (each chunk's files are written before the next is cut).
            grouped_rows = np.empty((min(chunk, header.point_count), header.point_format.size), dtype=np.uint8)
            with ThreadPoolExecutor(max_workers=min(threads, _WRITERS_MAX)) as pool, \
                    closing(heskin.chunks_of(src, header, chunk)) as chunks:
                for rows in chunks:
                    grouped, keys, starts, counts = _core.split_by_tile(
                        rows, scales, offsets, *snap, float(origin_x), float(origin_y),
                        float(length), int(ntiles), threads, out=grouped_rows[:len(rows)])
                    del rows
                    files.write(grouped, keys, starts, counts, pool)
                    del grouped
            files.finish()
    finally:
        if files is not None:
            files.close()
    return [(ix, iy, path) for (ix, iy), path in sorted(files.paths.items())] if files else []


def _read_backend() -> Any:
    """lazrs's parallel decoder when present: LAZ chunks decompressed on every processor."""
    import laspy

    available = laspy.LazBackend.detect_available()
    return laspy.LazBackend.LazrsParallel if laspy.LazBackend.LazrsParallel in available else None

"""Build inputs made readable by laspy, and split into square column tiles on disk.

A tile file "t_<ix>_<iy><tag>.las" holds one source's points of tile (ix, iy), as the source
stores them and in source order, so a tile's files read in input order give its points in
input order.
"""
from __future__ import annotations

import os
from collections import OrderedDict
from typing import Any

import numpy as np

from . import _core
from ._e57 import e57_to_las
from ._errors import reading
from ._records import _quantize

# Tile files kept open at once while splitting; the others are reopened to append. Far
# below the usual limit of 1024 open files, whatever the number of tiles.
OPEN_TILES_MAX: int = 128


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
    """The tile files of one split: at most OPEN_TILES_MAX writers open, least recently used
    closed first; a closed tile is reopened in append mode."""

    def __init__(self, outdir: str, tag: str, header: Any) -> None:
        self.outdir, self.tag, self.header = outdir, tag, header
        self.paths: dict[tuple[int, int], str] = {}
        self.open: OrderedDict[tuple[int, int], Any] = OrderedDict()

    def write(self, tile: tuple[int, int], points: Any) -> None:
        import laspy

        writer = self.open.pop(tile, None)
        if writer is None:
            if len(self.open) >= OPEN_TILES_MAX:
                self.open.popitem(last=False)[1].close()
            path = self.paths.get(tile)
            if path is None:
                path = os.path.join(self.outdir, f"t_{tile[0]}_{tile[1]}{self.tag}.las")
                self.paths[tile] = path
                writer = laspy.open(path, mode="w", header=self._new_header())
            else:
                writer = laspy.open(path, mode="a")
        self.open[tile] = writer
        if hasattr(writer, "append_points"):
            writer.append_points(points)
        else:
            writer.write_points(points)

    def _new_header(self) -> Any:
        import laspy

        src = self.header
        header = laspy.LasHeader(version=src.version, point_format=src.point_format)
        header.scales = src.scales
        header.offsets = src.offsets
        for vlr in src.vlrs:
            # A COPC source's own octree records describe that file only (laspy refuses them).
            if (vlr.user_id or "").strip() != "copc":
                header.vlrs.append(vlr)
        return header

    def close(self) -> None:
        """Close every open writer, oldest first; a failure to close one is ignored."""
        while self.open:
            try:
                self.open.popitem(last=False)[1].close()
            except Exception:
                pass


def tile_las(src: str, outdir: str, origin_x: float, origin_y: float, length: float, ntiles: int,
             chunk: int = 1000000, tag: str = "", out_scales: Any = None, out_offsets: Any = None
             ) -> list[tuple[int, int, str]]:
    """Split `src` into one LAS file per tile of the ntiles × ntiles grid; [(ix, iy, path)] ascending.

    With out_scales and out_offsets, a point's tile is chosen from its coordinate as the output
    will store it, by the octree's own cell formula."""
    import laspy

    os.makedirs(outdir, exist_ok=True)
    files: _TileFiles | None = None
    try:
        with reading(src), laspy.open(src, laz_backend=_read_backend()) as reader:
            files = _TileFiles(outdir, tag, reader.header)
            for points in reader.chunk_iterator(chunk):
                x = np.asarray(points.x, dtype=np.float64)
                y = np.asarray(points.y, dtype=np.float64)
                if out_scales is not None:
                    x = _quantize(x, out_scales[0], out_offsets[0])
                    y = _quantize(y, out_scales[1], out_offsets[1])
                keys = _core.tile_keys(np.ascontiguousarray(x), np.ascontiguousarray(y),
                                       float(origin_x), float(origin_y), float(length), int(ntiles))
                order = np.argsort(keys, kind="stable")
                ordered = keys[order]
                # One gather puts each tile's points together, in chunk order within the tile;
                # as rows of bytes, which numpy gathers far faster than structured records.
                array = np.ascontiguousarray(points.array)
                grouped = array.view(np.dtype((np.void, array.dtype.itemsize)))[order].view(array.dtype)
                starts = np.flatnonzero(np.diff(ordered, prepend=ordered[:1] - 1))
                ends = np.append(starts[1:], len(ordered))
                for key, a, b in zip(ordered[starts].tolist(), starts.tolist(), ends.tolist()):
                    part = laspy.ScaleAwarePointRecord(grouped[a:b], points.point_format, points.scales, points.offsets)
                    files.write((key >> 32, key & 0xFFFFFFFF), part)
    finally:
        if files is not None:
            files.close()
    return [(ix, iy, path) for (ix, iy), path in sorted(files.paths.items())] if files else []


def _read_backend() -> Any:
    """lazrs's parallel decoder when present: LAZ chunks decompressed on every processor."""
    import laspy

    available = laspy.LazBackend.detect_available()
    return laspy.LazBackend.LazrsParallel if laspy.LazBackend.LazrsParallel in available else None

"""COPC files built from LAS, LAZ and E57 inputs: in one pass, or tile by tile.

The tiled build cuts the inputs into square column tiles at octree level k, then builds one
tile at a time: the nodes of depth ≥ k lie inside one tile and are written when it is done;
the shallower nodes collect each tile's sample and are written last. The order of the
add_node calls is the file point order of the result.
"""
from __future__ import annotations

import os
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np

from ._errors import BrandelError, reading
from . import _core
from ._octree import _assign_spans, _threads, assign_nodes, choose_cube
from ._records import _records_in_frame, records_in_frame, xyz_from_records
from ._settings import GRID, MAX_DEPTH, MAX_NODE
from ._srs import _srs_vlrs
from ._tiles import _ensure_las, _read_backend, tile_las

# Deepest tile level: at most 256 × 256 tiles.
_TILE_LEVEL_MAX: int = 8
# Frame of a merge of several inputs: millimetres around the cube's centre.
_MERGE_SCALE: float = 0.001
# Points handed to the writer at once: deep nodes of several tiles, then the shallow nodes.
# Its worker compresses one batch while the next is gathered; the last is waited for.
_WRITE_BATCH_POINTS: int = 1_000_000
# Tiles read and assigned ahead of the one whose nodes are handed to the writer.
_TILES_AHEAD: int = 2
# Points the split reads at once: enough LAZ chunks to keep lazrs's threads busy.
_SPLIT_CHUNK_POINTS: int = 2_000_000


def build_from_las(src: str, dst: str, grid: int = GRID, max_node: int = MAX_NODE) -> dict[str, Any]:
    """One LAS or LAZ file into a COPC file at dst, all points in memory at once."""
    import laspy

    import heskin

    with reading(src):
        las = laspy.read(src, laz_backend=_read_backend())
    out_pdrf = heskin.PDRF_UPGRADE[las.header.point_format.id]
    scales = tuple(float(s) for s in las.header.scales)
    offsets = tuple(float(o) for o in las.header.offsets)
    records = records_in_frame(las, out_pdrf, scales, offsets)
    xyz = xyz_from_records(records, scales, offsets)
    center, half = choose_cube(xyz.min(axis=0), xyz.max(axis=0))
    srs = _srs_vlrs(src, las)
    gps_adjusted = _gps_adjusted(las.header)
    del las
    plen = heskin.STD_LEN[out_pdrf]
    layout = heskin.layout_for_new(out_pdrf, plen, scales, offsets, center, half, 2.0 * half / grid, srs_vlrs=srs,
                                   gps_adjusted=gps_adjusted)
    nodes = assign_nodes(xyz, center, half, grid=grid, max_node=max_node)
    writer = heskin.CopcWriter(dst, layout)
    writer.add_nodes([key for key, _ in nodes], [records[idx] for _, idx in nodes])
    stats = writer.finish()
    stats["nodes_total"] = len(nodes)
    stats["pdrf"] = out_pdrf
    return stats


def _gps_adjusted(header: Any) -> bool:
    """Whether a laspy header says its GPS times are adjusted standard GPS time."""
    import heskin

    return bool(int(header.global_encoding.value) & heskin.GLOBAL_ENCODING_GPS_ADJUSTED)


def _has_gps_time(header: Any) -> bool:
    return "gps_time" in header.point_format.dimension_names


def _tile_level(total: int, target: int) -> int:
    """The smallest k at which the average of 4^k tiles holds at most `target` points (≤ 8)."""
    k = 0
    while total / 4**k > target and k < _TILE_LEVEL_MAX:
        k += 1
    return k


class _Frame:
    """What the build fixes from the input headers before any point is read."""

    def __init__(self, inputs: Sequence[str]) -> None:
        import laspy

        import heskin
        from pointstages.private.las_file import open_checked

        self.mins = np.full(3, np.inf)
        self.maxs = np.full(3, -np.inf)
        self.total = 0
        self.pdrf = 6
        # The merge's GPS times keep their meaning only when every input that has GPS times has
        # the same time type; a format without them (0, 2) says nothing.
        time_types: list[bool] = []
        for i, path in enumerate(inputs):
            # Counts and lengths held against the file first: laspy reads by them, and a lying
            # chunk table aborted the tool, a lying point count read on short without a word.
            with reading(path), laspy.open(open_checked(path)) as f:
                h = f.header
                if not np.isfinite([h.x_min, h.y_min, h.z_min, h.x_max, h.y_max, h.z_max]).all():
                    raise ValueError("header bounds are not numbers")
                self.mins = np.minimum(self.mins, [h.x_min, h.y_min, h.z_min])
                self.maxs = np.maximum(self.maxs, [h.x_max, h.y_max, h.z_max])
                self.total += h.point_count
                if _has_gps_time(h):
                    time_types.append(_gps_adjusted(h))
                if h.point_format.id not in heskin.PDRF_UPGRADE:
                    raise BrandelError(f"{os.path.basename(path)}: 点形式 {h.point_format.id} は取り込めません（0〜8 のみ）")
                self.pdrf = max(self.pdrf, heskin.PDRF_UPGRADE[h.point_format.id])
                if i == 0:
                    self.scales = tuple(float(s) for s in h.scales)
                    self.offsets = tuple(float(o) for o in h.offsets)
        self.gps_adjusted = bool(time_types) and all(time_types)
        self.center, self.half = choose_cube(self.mins, self.maxs)
        if len(inputs) > 1:
            self.scales = (_MERGE_SCALE,) * 3
            self.offsets = tuple(round(c, 3) for c in self.center)
        self.side = 2.0 * self.half

    def require_inside(self, xyz: np.ndarray) -> None:
        """The cube comes from the header bounds: points outside it would land in nodes that
        do not hold them. A step of the frame beyond it is rounding, 1 % of the cube a header
        written loosely."""
        slack = np.asarray(self.scales) + 0.01 * self.side
        lo, hi = np.asarray(self.center) - self.half - slack, np.asarray(self.center) + self.half + slack
        # Column by column: numpy reduces an (n, 3) array along axis 0 several times slower.
        if len(xyz) and any(xyz[:, a].min() < lo[a] or xyz[:, a].max() > hi[a] for a in range(3)):
            raise ValueError("points lie outside the bounds of its header")


def _first_srs(inputs: Sequence[str]) -> list[dict[str, Any]]:
    import laspy

    for path in inputs:
        with laspy.open(path) as f:
            found = _srs_vlrs(path, f)
        if found:
            return found
    return []


def _tile_records(files: Sequence[str], frame: _Frame) -> np.ndarray:
    """The records of one tile: its files read whole, in output format and frame, in input order."""
    import laspy

    parts = []
    for path in files:
        with reading(path):
            las = laspy.read(path, laz_backend=_read_backend())
        parts.append(_records_in_frame(las, frame.pdrf, frame.scales, frame.offsets, owned=True))
        del las
    return parts[0] if len(parts) == 1 else np.vstack(parts)


def build_from_las_tiled(src: str | Sequence[str], dst: str, workdir: str, grid: int = GRID,
                         max_node: int = MAX_NODE, target_tile_points: int | None = None,
                         progress: Callable[[str], Any] | None = None) -> dict[str, Any]:
    """One or several point files into one COPC file at dst, one build tile in memory at a time.

    Intermediate files go below workdir, which the caller removes. Returns the writer's
    statistics with "tiles", "k" and "pdrf" added."""
    import brandel
    import heskin

    paths = [src] if isinstance(src, str) else list(src)
    inputs = [_ensure_las(p, os.path.join(workdir, "in"), i) for i, p in enumerate(paths)]
    frame = _Frame(inputs)
    # Which inputs a tile's points come from is not kept: a fault of them names them all.
    sources = "、".join(os.path.basename(p) for p in paths)
    target = brandel.TILE_POINTS if target_tile_points is None else target_tile_points
    k = _tile_level(frame.total, target)
    ntiles = 2**k
    length = frame.side / ntiles
    origin_x, origin_y = frame.center[0] - frame.half, frame.center[1] - frame.half

    plen = heskin.STD_LEN[frame.pdrf]
    layout = heskin.layout_for_new(frame.pdrf, plen, frame.scales, frame.offsets, frame.center, frame.half,
                                   frame.side / grid, srs_vlrs=_first_srs(inputs), gps_adjusted=frame.gps_adjusted)
    # Compression in a worker process, started before the split so that it is ready when the
    # first nodes are: the next tiles are read and assigned while it compresses.
    writer = heskin.CopcWriter(dst, layout, background=True)
    try:
        tiles: dict[tuple[int, int], list[str]] = {}
        if k == 0 and len(inputs) == 1:
            tiles[(0, 0)] = [inputs[0]]
        else:
            for i, path in enumerate(inputs):
                tag = f"_s{i}" if len(inputs) > 1 else ""
                for ix, iy, tile_path in tile_las(path, os.path.join(workdir, "tiles"), origin_x, origin_y, length,
                                                 ntiles, chunk=_SPLIT_CHUNK_POINTS, tag=tag, out_scales=frame.scales,
                                                 out_offsets=frame.offsets):
                    tiles.setdefault((ix, iy), []).append(tile_path)
        if progress:
            progress(f"タイル {len(tiles)} 区画（k={k}・幅 {length:.2f}m・入力 {len(inputs)} 件）")
        shallow: dict[tuple[int, int, int, int], list[np.ndarray]] = {}
        batch = _NodeBatch(writer)
        for ordinal, (ordered, keys, starts, counts) in enumerate(
                _assigned_tiles([tiles[key] for key in sorted(tiles)], frame, sources, grid, max_node, k), start=1):
            deep_keys, deep_records = [], []
            for node, start, count in zip(map(tuple, keys.tolist()), starts.tolist(), counts.tolist()):
                if not count:
                    continue
                if node[0] < k:
                    shallow.setdefault(node, []).append(ordered[start:start + count].copy())
                else:
                    deep_keys.append(node)
                    deep_records.append(ordered[start:start + count])
            batch.add(deep_keys, deep_records)
            del ordered, deep_records
            if progress:
                progress(f"  区画 {ordinal}/{len(tiles)} 済")
        _write_shallow(batch, shallow)
        stats = writer.finish()
    except BaseException:
        writer.discard()
        raise
    stats["tiles"] = len(tiles)
    stats["k"] = k
    stats["pdrf"] = frame.pdrf
    return stats


def _assigned_tiles(tiles: Sequence[Sequence[str]], frame: _Frame, sources: str, grid: int, max_node: int,
                    k: int) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """_assigned_tile of each tile's files, in order. The next _TILES_AHEAD tiles are read and
    assigned on threads of their own, each with a share of the processors, while the caller
    hands the current tile's nodes to the writer."""
    threads = max(1, _threads(None) // _TILES_AHEAD)
    with ThreadPoolExecutor(max_workers=_TILES_AHEAD) as pool:
        ahead: deque[Future] = deque()
        for files in tiles:
            ahead.append(pool.submit(_assigned_tile, files, frame, sources, grid, max_node, k, threads))
            if len(ahead) > _TILES_AHEAD:
                yield ahead.popleft().result()
        while ahead:
            yield ahead.popleft().result()


def _assigned_tile(files: Sequence[str], frame: _Frame, sources: str, grid: int, max_node: int, k: int,
                   threads: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """One tile read and assigned: (its records in node order, then the nodes' keys, starts and
    counts in that array)."""
    records = _tile_records(files, frame)
    xyz = xyz_from_records(records, frame.scales, frame.offsets)
    with reading(sources):
        frame.require_inside(xyz)
    positions, keys, starts, counts = _assign_spans(xyz, frame.center, frame.half, grid, max_node, MAX_DEPTH, k,
                                                    threads)
    del xyz
    # One gather puts every node's records together, in node order: each node is a slice.
    return _core.gather_rows(records, positions, threads), keys, starts, counts


class _NodeBatch:
    """Nodes handed to the writer in batches of about _WRITE_BATCH_POINTS points, in the
    order they come: many chunks compressed at once keep every processor busy, even when
    one tile has few nodes."""

    def __init__(self, writer: Any) -> None:
        self.writer = writer
        self.keys: list[tuple[int, int, int, int]] = []
        self.records: list[np.ndarray] = []
        self.points = 0

    def add(self, keys: list[tuple[int, int, int, int]], records: list[np.ndarray]) -> None:
        self.keys += keys
        self.records += records
        self.points += sum(len(r) for r in records)
        if self.points >= _WRITE_BATCH_POINTS:
            self.flush()

    def flush(self) -> None:
        if self.keys:
            self.writer.add_nodes(self.keys, self.records)
        self.keys, self.records, self.points = [], [], 0


def _write_shallow(batch: _NodeBatch, shallow: dict[tuple[int, int, int, int], list[np.ndarray]]) -> None:
    """The nodes above the tile level, in ascending key order, each the tiles' samples in tile
    order; a node's samples are stacked only when its batch is formed."""
    for key in sorted(shallow):
        parts = shallow.pop(key)
        batch.add([key], [parts[0] if len(parts) == 1 else np.vstack(parts)])
    batch.flush()

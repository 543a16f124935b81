"""COPC files built from LAS, LAZ and E57 inputs: in one pass, or tile by tile.

The tiled build cuts the inputs into square column tiles at octree level k, then builds one
tile at a time: the nodes of depth ≥ k lie inside one tile and are written when it is done;
the shallower nodes collect each tile's sample and are written last. The order of the
add_node calls is the file point order of the result.
"""
from __future__ import annotations

import os
import shutil
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np

from . import _core
from ._errors import reading
from ._frame import (Frame, FrameTooWide, InputFacts, PointsOutsideFrame, gps_adjusted_of, header_facts, names_of,
                     plan_frame)
from ._octree import GRID, MAX_DEPTH, MAX_NODE, _assign_spans, _threads, assign_nodes, choose_cube
from ._records import _records_in_frame, records_in_frame, xyz_from_records
from ._srs import _srs_vlrs
from ._survey import point_facts
from ._tiles import _ensure_las, _read_backend, tile_las

# Deepest tile level: at most 256 × 256 tiles.
_TILE_LEVEL_MAX: int = 8
# Points handed to the writer at once: deep nodes of several tiles, then the shallow nodes.
# Its worker compresses one batch while the next is gathered; the last is waited for.
_WRITE_BATCH_POINTS: int = 1_000_000
# Tiles read and assigned ahead of the one whose nodes are handed to the writer.
_TILES_AHEAD: int = 2
# Points the split reads at once: enough LAZ chunks to keep lazrs's threads busy.
_SPLIT_CHUNK_POINTS: int = 2_000_000


def start_workers_ahead() -> None:
    """Starts the worker processes of the next tiled build (its input reader and its LAZ
    compressor) now, so that they have loaded by the time it needs them: for a caller with
    other work to do first, such as inspecting the inputs."""
    import heskin

    heskin.start_chunk_reader_ahead()
    heskin.start_compressor_ahead()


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
    gps_adjusted = bool(gps_adjusted_of(las.header))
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


def _tile_level(total: int, target: int) -> int:
    """The smallest k at which the average of 4^k tiles holds at most `target` points (≤ 8)."""
    k = 0
    while total / 4**k > target and k < _TILE_LEVEL_MAX:
        k += 1
    return k


def _first_srs(inputs: Sequence[str]) -> list[dict[str, Any]]:
    import laspy

    for path in inputs:
        with laspy.open(path) as f:
            found = _srs_vlrs(path, f)
        if found:
            return found
    return []


def _tile_records(files: Sequence[str], frame: Frame, split: bool) -> np.ndarray:
    """The records of one tile: its files read whole, in output format and frame, in input order.
    The split's own files are mapped rather than read: their records are used where the system
    caches them, with no copy made, no memory cleared for one, and no laspy in the way."""
    import laspy

    parts = []
    for path in files:
        las = _mapped(path) if split else laspy.read(path, laz_backend=_read_backend())
        parts.append(_records_in_frame(las, frame.pdrf, frame.scales, frame.offsets, owned=True))
        del las
    return parts[0] if len(parts) == 1 else np.vstack(parts)


def _mapped(path: str) -> Any:
    """The points of an uncompressed LAS file as laspy data on a copy-on-write map of the file:
    whatever changes them changes this process's pages only."""
    import laspy

    with laspy.open(path) as reader:
        header = reader.header
    points = np.memmap(path, dtype=header.point_format.dtype(), mode="c", offset=header.offset_to_point_data,
                       shape=(header.point_count,))
    return laspy.LasData(header, points=laspy.PackedPointRecord(points, header.point_format))


def build_from_las_tiled(src: str | Sequence[str], dst: str, workdir: str, grid: int = GRID,
                         max_node: int = MAX_NODE, target_tile_points: int | None = None,
                         progress: Callable[[str], Any] | None = None) -> dict[str, Any]:
    """One or several point files into one COPC file at dst, one build tile in memory at a time.

    The frame comes from the inputs' headers. Bounds that are not numbers, that some point lies
    outside, or that put the inputs too far apart for the output are not taken at their word:
    the frame is planned again from the points themselves, and the build starts over. Inputs
    without points are left out. Intermediate files go below workdir, which the caller
    removes. Returns the writer's statistics with "tiles", "k" and "pdrf" added."""
    import brandel

    paths = [src] if isinstance(src, str) else list(src)
    names = [os.path.basename(p) for p in paths]
    inputs = [_ensure_las(p, os.path.join(workdir, "in"), i) for i, p in enumerate(paths)]
    facts = [header_facts(path, name) for path, name in zip(inputs, names)]
    from_points = [not f.bounds_known for f in facts]
    facts = [point_facts(path, f.name) if again else f for path, f, again in zip(inputs, facts, from_points)]
    target = brandel.TILE_POINTS if target_tile_points is None else target_tile_points
    while True:
        try:
            frame = plan_frame(facts)
            if progress and frame.skipped:
                progress(f"点が1つもないため取り込みに含めません: {', '.join(frame.skipped)}")
            return _build_in_frame([inputs[i] for i in frame.used], [facts[i] for i in frame.used], frame, dst,
                                   workdir, grid, max_node, target, progress)
        except (FrameTooWide, PointsOutsideFrame):
            if all(from_points):
                raise
        facts = [f if again else point_facts(path, f.name) for path, f, again in zip(inputs, facts, from_points)]
        from_points = [True] * len(facts)
        shutil.rmtree(os.path.join(workdir, "tiles"), ignore_errors=True)
        if progress:
            progress("ヘッダーの範囲が点と合わないため、点から範囲を求め直します")


def _build_in_frame(inputs: Sequence[str], facts: Sequence[InputFacts], frame: Frame, dst: str, workdir: str,
                    grid: int, max_node: int, target: int, progress: Callable[[str], Any] | None) -> dict[str, Any]:
    """The build of the inputs with points, in their frame."""
    import heskin

    k = _tile_level(frame.total, target)
    ntiles = 2**k
    length = frame.side / ntiles
    origin_x, origin_y = frame.center[0] - frame.half, frame.center[1] - frame.half

    plen = heskin.STD_LEN[frame.pdrf]
    layout = heskin.layout_for_new(frame.pdrf, plen, frame.scales, frame.offsets, frame.center, frame.half,
                                   frame.side / grid, srs_vlrs=_first_srs(inputs), gps_adjusted=frame.gps_adjusted)
    # Which inputs a tile's points come from is not kept: a fault of them names them all.
    sources = names_of(facts)
    # Compression in a worker process, started before the split so that it is ready when the
    # first nodes are: the next tiles are read and assigned while it compresses.
    writer = heskin.CopcWriter(dst, layout, background=True)
    try:
        tiles: dict[tuple[int, int], list[str]] = {}
        split = k > 0 or len(inputs) > 1
        if not split:  # the input itself is the one tile
            tiles[(0, 0)] = [inputs[0]]
        else:
            for i, path in enumerate(inputs):
                tag = f"_s{i}" if len(inputs) > 1 else ""
                with reading(facts[i].name):
                    pieces = tile_las(path, os.path.join(workdir, "tiles"), origin_x, origin_y, length, ntiles,
                                      chunk=_SPLIT_CHUNK_POINTS, tag=tag, out_scales=frame.scales,
                                      out_offsets=frame.offsets)
                for ix, iy, tile_path in pieces:
                    tiles.setdefault((ix, iy), []).append(tile_path)
        if progress:
            progress(f"タイル {len(tiles)} 区画（k={k}・幅 {length:.2f}m・入力 {len(inputs)} 件）")
        shallow: dict[tuple[int, int, int, int], list[np.ndarray]] = {}
        batch = _NodeBatch(writer)
        for ordinal, (ordered, keys, starts, counts) in enumerate(
                _assigned_tiles([tiles[key] for key in sorted(tiles)], split, frame, sources, grid, max_node, k),
                start=1):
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


def _assigned_tiles(tiles: Sequence[Sequence[str]], split: bool, frame: Frame, sources: str, grid: int,
                    max_node: int, k: int) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """_assigned_tile of each tile's files (with split, the split's own), in order. The next
    _TILES_AHEAD tiles are read and assigned on threads of their own, each with a share of the
    processors, while the caller hands the current tile's nodes to the writer."""
    threads = max(1, _threads(None) // _TILES_AHEAD)
    with ThreadPoolExecutor(max_workers=_TILES_AHEAD) as pool:
        ahead: deque[Future] = deque()
        for files in tiles:
            ahead.append(pool.submit(_assigned_tile, files, split, frame, sources, grid, max_node, k, threads))
            if len(ahead) > _TILES_AHEAD:
                yield ahead.popleft().result()
        while ahead:
            yield ahead.popleft().result()


def _assigned_tile(files: Sequence[str], split: bool, frame: Frame, sources: str, grid: int, max_node: int, k: int,
                   threads: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """One tile read and assigned: (its records in node order, then the nodes' keys, starts and
    counts in that array)."""
    with reading(sources):
        records = _tile_records(files, frame, split)
    xyz = xyz_from_records(records, frame.scales, frame.offsets)
    if not frame.holds(xyz):
        raise PointsOutsideFrame(f"{sources}: 点がヘッダーの範囲の外にあります。")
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

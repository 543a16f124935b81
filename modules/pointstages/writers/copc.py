"""writers.copc: the points of every view into one COPC file: copc_octree's octree, heskin's writer.

PDAL: https://pdal.io/en/stable/stages/writers.copc.html. X/Y/Z are stored as
round((v - offset) / scale) in int32 (the quantisation of writers.las: an offset given neither
as an option nor by `forward` is 0 while the data fit, else next to the data; a value that
cannot fit is an error, never a wrap). The octree is copc_octree's: the root cube from the
stored coordinates, nodes sampled on a copc_octree.GRID lattice with at most copc_octree.MAX_NODE
points per leaf, written in ascending key order. With `threads` above 1 the nodes are
compressed by lazrs in parallel, in batches, and written in key order; the file is the same
byte for byte as with one thread.
Differences: the point format is 6, 7 (with Red/Green/Blue) or 8 (with Infrared) and holds
the standard fields only (no `extra_dims`); `forward` carries the input's scales and offsets
(the other header names are accepted and have no effect); no `vlrs`, `pipeline` or
`enhanced_srs_vlrs`; a view without points is refused instead of writing an empty file;
lazrs sizes its own thread pool (all processors) and records are built on up to 8 threads,
`threads` bounds the octree's threads and turns parallel compression on or off; the file is
written to a temporary beside it and renamed into place when complete, so a failed write
leaves an earlier file as it was. The metadata adds "classes": the points written per class
code (decimal text, ascending), which the writer counts as it goes.
"""
from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import laspy
import numpy as np
import safe_files

from .._stage import Option, Writer
from .._view import View
from ..arrays.blocks import by_blocks
from ..arrays.views import join
from ..las import quantize
from ..las.dims import to_records
from ..srs.describe import to_wkt

# `forward` words that carry the input's scales or offsets.
FORWARD_WORDS: dict[str, tuple[str, ...]] = {
    "all": tuple(f"{kind}_{axis}" for kind in ("scale", "offset") for axis in "xyz"),
    "scale": ("scale_x", "scale_y", "scale_z"),
    "offset": ("offset_x", "offset_y", "offset_z"),
    **{f"{kind}_{axis}": (f"{kind}_{axis}",) for kind in ("scale", "offset") for axis in "xyz"},
}
# Header names PDAL also forwards; here they carry nothing.
FORWARD_INERT: frozenset[str] = frozenset({
    "header", "vlr", "major_version", "minor_version", "dataformat_id", "filesource_id", "global_encoding",
    "project_id", "system_id", "software_id", "creation_doy", "creation_year",
})
# Points per batch of nodes compressed together: bounds the memory of compressed chunks.
BATCH_POINTS: int = 2_000_000


class CopcWriterStage(Writer):
    NAME = "writers.copc"
    OPTIONS = (
        Option("forward", "list", [], "header facts taken from the LAS input: 'scale', 'offset' or 'all'"),
        Option("threads", "int", 10, "threads for the octree; above 1 nodes are compressed in parallel"),
        *quantize.SCALE_OFFSET_OPTIONS,
        Option("a_srs", "str", "", "spatial reference to write instead of the points' own"),
    )

    def prepare(self) -> None:
        super().prepare()
        if self.options["threads"] < 1:
            raise self.error(f"threads must be at least 1, not {self.options['threads']}")
        self._forward: set[str] = set()
        for item in self.options["forward"]:
            for word in (w.strip() for w in item.split(",")):
                if word in FORWARD_WORDS:
                    self._forward.update(FORWARD_WORDS[word])
                elif word and word not in FORWARD_INERT:
                    raise self.error(f"Invalid value for option 'forward': '{word}'")
        self._srs = to_wkt(self.options["a_srs"], self.NAME) if self.options["a_srs"] else ""

    def _setting(self, name: str, views: list[View]) -> Any:
        """An option given explicitly wins; else the forwarded fact; else the default."""
        if name in self.given or name not in self._forward or not views or not views[0].las:
            return self.options[name]
        kind, axis = name.split("_")
        return views[0].las[kind]["xyz".index(axis)]

    def write(self, views: list[View]) -> dict[str, Any]:
        import copc_octree
        import heskin

        arr = join([v.array for v in views])
        if len(arr) == 0:
            raise self.error("no points to write")
        pdrf, scales, offsets, raw, records = self._records(arr, views)

        # The octree sees the coordinates as stored, so every point lies where a reader finds it.
        # v * scale + offset never decreases as v grows (rounding included): the stored extremes
        # give the cube.
        xyz = np.empty((len(arr), 3), dtype=np.float64)

        def block(start: int, stop: int) -> None:
            for i, values in enumerate(raw):
                np.multiply(values[start:stop], scales[i], out=xyz[start:stop, i])
                xyz[start:stop, i] += offsets[i]

        by_blocks(len(arr), block)
        lows = np.array([values.min() for values in raw], dtype=np.float64) * scales + offsets
        highs = np.array([values.max() for values in raw], dtype=np.float64) * scales + offsets
        del raw
        center, half = copc_octree.choose_cube(lows, highs)
        threads = min(self.options["threads"], len(os.sched_getaffinity(0)))
        nodes = copc_octree.assign_nodes(xyz, center, half, threads=threads)
        del xyz

        srs = self._srs or next((v.srs for v in views if v.srs), "")
        layout = heskin.layout_for_new(pdrf, records.shape[1], tuple(scales), tuple(offsets), center, half,
                                       2.0 * half / copc_octree.GRID,
                                       srs_vlrs=[heskin.wkt_vlr(srs)] if srs else [])
        path = self.options["filename"]
        try:
            with safe_files.replacing_by_name(path) as tmp:
                stats = write_nodes(tmp, layout, records, nodes, parallel=threads > 1)
        except OSError as e:
            raise self.error(f"Unable to write '{path}': {e}") from None
        return {"filename": [path], "points": stats["points"], "nodes": stats["nodes"],
                "classes": {str(code): count for code, count in sorted(stats["classes"].items())}}

    def _records(self, arr: np.ndarray, views: list[View]) -> tuple[int, np.ndarray, np.ndarray, list, np.ndarray]:
        """(pdrf, scales, offsets, stored X/Y/Z int32, records (n, point_len) uint8) of the points."""
        names = set(arr.dtype.names or ())
        pdrf = 8 if "Infrared" in names else 7 if names & {"Red", "Green", "Blue"} else 6
        scales, offsets = quantize.choose_xyz(arr, lambda name: self._setting(name, views), self.NAME)
        fmt = laspy.PointFormat(pdrf)
        packed = to_records(fmt, arr, scales, offsets, self.NAME)
        raw = [packed[axis] for axis in "XYZ"]
        records = packed.view(np.uint8).reshape(len(arr), fmt.size)
        return pdrf, np.array(scales), np.array(offsets), raw, records


def write_nodes(path: str, layout: dict[str, Any], records: np.ndarray, nodes: list,
                parallel: bool) -> dict[str, Any]:
    """Write records node by node (in list order) as a COPC file through heskin.CopcWriter;
    in parallel, a batch of nodes at a time. A failure after the writer has created (or
    truncated) the file removes it."""
    import heskin

    writer = heskin.CopcWriter(path, layout)
    try:
        if not parallel:
            for key, idx in nodes:
                writer.add_node(key, _gather(records, idx))
        else:
            for batch in _batches(nodes):
                writer.add_nodes([key for key, _ in batch], [_gather(records, idx) for _, idx in batch])
        return writer.finish()
    except BaseException:
        writer.discard()
        raise


def _gather(records: np.ndarray, idx: np.ndarray) -> np.ndarray:
    """records[idx]; np.take copies whole rows, several times faster than fancy indexing."""
    return np.take(records, idx, axis=0)


def _batches(nodes: list) -> Iterator[list]:
    batch, points = [], 0
    for node in nodes:
        batch.append(node)
        points += len(node[1])
        if points >= BATCH_POINTS:
            yield batch
            batch, points = [], 0
    if batch:
        yield batch


STAGE = CopcWriterStage

"""The tiled driver: spill the file by tile, classify tile after tile with a buffer of
neighbours, keep each tile's own points' classes. Memory: two regions (the next one is read
while this one runs) plus one byte a point."""
from __future__ import annotations

import os
import shutil
import sys
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np

import corvath
import heskin
import tavrel
from failure_texts import copc_faults

from ._input import overlay_classes

# (x, y, z, rec, info) -> one class per record of rec
PerTile = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]], np.ndarray]


def spill_workdir(out_path: str) -> str:
    return out_path + ".tiles"


def remove_workdir(workdir: str) -> None:
    """Removes a work directory left by an earlier run; a link is removed, never followed."""
    if os.path.islink(workdir):
        try:
            os.unlink(workdir)
        except OSError:
            pass
        return
    shutil.rmtree(workdir, ignore_errors=True)


def make_compose(overlay_in_path: str | None, edit: dict[str, Any] | None, n_total: int) -> corvath.Compose | None:
    """The spill's hook giving every node's points the classes the user sees: the overlay-in
    classes, then the edit groups; None when the file's own classes are those."""
    ov = overlay_classes(overlay_in_path, n_total) if overlay_in_path else None
    doc = edit or {}
    groups = doc.get("groups") or []
    origin = doc.get("origin")
    if ov is None and not groups:
        return None
    seg = tavrel.load_seg_for(edit, n_total)

    def compose(gidx: np.ndarray, x: np.ndarray, y: np.ndarray, z: np.ndarray, intensity: np.ndarray,
                cls: np.ndarray) -> np.ndarray:
        c = cls.copy() if ov is None else np.asarray(ov[gidx], dtype=np.uint8)
        if groups:
            labels = None if seg is None else np.asarray(seg[gidx])
            tavrel.apply_groups(x, y, z, intensity.astype(np.float64), c, origin, groups, labels)
        return c

    return compose


def _grouped(n: int) -> str:
    return f"{n:,}"


def _progress(line: str) -> None:
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


@dataclass
class Region:
    """One tile's points with the neighbours' within the buffer, in the order region_records gives."""
    number: int        # the tile's place in the tile list, from 1
    ix: int
    iy: int
    rec: np.ndarray    # spill records
    x: np.ndarray      # real coordinates of rec
    y: np.ndarray
    z: np.ndarray
    core: slice  # the tile's own points, one run of rec
    info: dict[str, Any]
    core_gidx: np.ndarray  # gidx of the core points, contiguous: where their classes go

    def core_count(self) -> int:
        return len(range(*self.core.indices(self.rec.size)))

    def core_mask(self) -> np.ndarray:
        mask = np.zeros(self.rec.size, dtype=bool)
        mask[self.core] = True
        return mask


def counted_layout(in_path: str) -> dict:
    """The COPC file's layout, once its header's point count is the count its nodes hold: the
    runs size their result arrays by it."""
    layout = heskin.read_layout(in_path)
    n = int(layout["n_points"])
    in_nodes = sum(int(node["count"]) for node in layout["nodes"])
    if in_nodes != n:
        raise ValueError(copc_faults.POINT_COUNT_MISMATCH)
    return layout


class Spill:
    """A COPC file spilled by tile into the work directory beside the output, visited region by
    region as often as a run needs; its files are removed when the run leaves it."""

    def __init__(self, in_path: str, out_path: str, q: float, buffer: float, compose: corvath.Compose | None,
                 observe: corvath.Observe | None = None) -> None:
        layout = counted_layout(in_path)
        self.n = int(layout["n_points"])
        self.scales, self.offsets = layout["scales"], layout["offsets"]
        self.minx, self.miny, maxx, maxy = corvath.bbox_from_layout(layout)
        self.grid = corvath.plan_tiles(self.n, self.minx, self.miny, maxx, maxy, q, buffer=buffer)
        self.workdir = spill_workdir(out_path)
        remove_workdir(self.workdir)
        self.verbose = os.environ.get("LV_PROC_VERBOSE") == "1"
        t_spill = time.time()
        # Regions of `buffer` read of a neighbour only the strip facing them.
        try:
            self.writer = corvath.spill_from_copc(in_path, self.workdir, self.grid, compose=compose,
                                                  observe=observe, strip=buffer)
        except BaseException:
            remove_workdir(self.workdir)  # a spill that failed (a full disk) leaves no folder either
            raise
        self.tiles = self.writer.tiles
        if self.verbose:
            _progress(f"[spill] {self.grid!r} 完了 {int(time.time() - t_spill)}s タイル{len(self.tiles)}枚")

    def __enter__(self) -> "Spill":
        return self

    def __exit__(self, *exc: object) -> None:
        self.writer.cleanup()
        try:
            os.rmdir(self.workdir)
        except OSError:
            pass

    def regions(self, buffer: float) -> Iterator[Region]:
        """Every tile's region that holds a point, in the order of the tile list. The next region
        is read in a thread while the caller works on this one (the reads and the array work
        mostly leave the interpreter lock), so two regions are alive at a time."""
        with ThreadPoolExecutor(max_workers=1, thread_name_prefix="quorrin-region") as reader:
            coming = [reader.submit(self._region, number, ix, iy, buffer)
                      for number, (ix, iy, _count) in enumerate(self.tiles[:1], start=1)]
            try:
                for number in range(1, len(self.tiles) + 1):
                    r = coming.pop().result()
                    if number < len(self.tiles):
                        ix, iy, _count = self.tiles[number]
                        coming.append(reader.submit(self._region, number + 1, ix, iy, buffer))
                    if r is not None:
                        yield r
                    del r  # the caller's region goes when it asks for the next
            finally:
                for f in coming:
                    f.cancel()

    def _region(self, number: int, ix: int, iy: int, buffer: float) -> Region | None:
        rec, core = corvath.region_records(self.writer, ix, iy, buffer, self.scales, self.offsets)
        if rec.size == 0:
            return None
        x, y, z = corvath.real_xyz(rec["x"], rec["y"], rec["z"], self.scales, self.offsets)
        info = {"bounds": self.grid.bounds(ix, iy), "gminx": self.minx, "gminy": self.miny}
        return Region(number, ix, iy, rec, x, y, z, core, info, np.ascontiguousarray(rec["gidx"][core]))

    def tile_line(self, r: Region, n_core: int, t_tile: float) -> None:
        if self.verbose:
            _progress(f"[tile {r.number}/{len(self.tiles)}] ({r.ix},{r.iy}) 読込{_grouped(r.rec.size)}点 "
                      f"コア{_grouped(n_core)}点 {time.time() - t_tile:.1f}s")

    def check_written(self, written: int) -> None:
        if written != self.n:
            raise RuntimeError("タイルに分けた点の数が入力の点数と合いません（タイルの格子が点の範囲を覆っていません）")


def classify_over(spill: Spill, buffer: float, per_tile: PerTile) -> np.ndarray:
    """Every point's class from the classifier run of its own tile's region."""
    out = np.zeros(spill.n, dtype=np.uint8)
    written = 0
    t_tile = time.time()
    for r in spill.regions(buffer):
        cls = np.asarray(per_tile(r.x, r.y, r.z, r.rec, r.info)).astype(np.uint8, copy=False)
        if cls.shape != (r.rec.size,):
            raise ValueError("タイルの分類結果の数がタイルの点数と合いません")
        out[r.core_gidx] = cls[r.core]
        n_core = r.core_count()
        written += n_core
        spill.tile_line(r, n_core, t_tile)
        t_tile = time.time()
    spill.check_written(written)
    return out


def classify_tiled(in_path: str, out_path: str, q: float, buffer: float, compose: corvath.Compose | None,
                   per_tile: PerTile) -> tuple[np.ndarray, corvath.TileGrid]:
    with Spill(in_path, out_path, q, buffer, compose) as spill:
        out = classify_over(spill, buffer, per_tile)
    return out, spill.grid

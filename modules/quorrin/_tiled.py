"""The tiled driver: spill the file by tile, classify tile after tile with a buffer of
neighbours, keep each tile's own points' classes. Memory: one region plus one byte a point."""
from __future__ import annotations

import os
import shutil
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

import corvath
import heskin
import tavrel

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


def classify_tiled(in_path: str, out_path: str, q: float, buffer: float, compose: corvath.Compose | None,
                   per_tile: PerTile) -> tuple[np.ndarray, corvath.TileGrid]:
    layout = heskin.read_layout(in_path)
    n = int(layout["n_points"])
    scales, offsets = layout["scales"], layout["offsets"]
    minx, miny, maxx, maxy = corvath.bbox_from_layout(layout)
    grid = corvath.plan_tiles(n, minx, miny, maxx, maxy, q, buffer=buffer)
    in_nodes = sum(int(node["count"]) for node in layout["nodes"])
    if in_nodes != n:
        # The result array is sized by the header: it must be the count the nodes hold.
        raise ValueError(f"ヒエラルキーの点数合計が入力と不一致: {in_nodes} != {n}")
    workdir = spill_workdir(out_path)
    remove_workdir(workdir)
    out = np.zeros(n, dtype=np.uint8)
    written = 0
    verbose = os.environ.get("LV_PROC_VERBOSE") == "1"
    t_spill = time.time()
    try:
        w = corvath.spill_from_copc(in_path, workdir, grid, compose=compose)
    except BaseException:
        remove_workdir(workdir)  # a spill that failed (a full disk) leaves no folder either
        raise
    tiles = w.tiles
    if verbose:
        _progress(f"[spill] {grid!r} 完了 {int(time.time() - t_spill)}s タイル{len(tiles)}枚")
    try:
        for number, (ix, iy, _count) in enumerate(tiles, start=1):
            t_tile = time.time()
            rec = corvath.read_region(w, ix, iy, buffer, scales, offsets)
            if rec.size == 0:
                continue
            x, y, z = corvath.real_xyz(rec["x"], rec["y"], rec["z"], scales, offsets)
            info = {"bounds": grid.bounds(ix, iy), "gminx": minx, "gminy": miny}
            cls = np.asarray(per_tile(x, y, z, rec, info)).astype(np.uint8, copy=False)
            if cls.shape != (rec.size,):
                raise ValueError(f"タイル分類の結果が点数と合わない: {cls.shape} != ({rec.size},)")
            tx, ty = grid.index_of(x, y)
            core = (tx == ix) & (ty == iy)
            out[rec["gidx"][core]] = cls[core]
            n_core = int(np.count_nonzero(core))
            written += n_core
            if verbose:
                _progress(f"[tile {number}/{len(tiles)}] ({ix},{iy}) 読込{_grouped(rec.size)}点 "
                          f"コア{_grouped(n_core)}点 {time.time() - t_tile:.1f}s")
    finally:
        w.cleanup()
        try:
            os.rmdir(workdir)
        except OSError:
            pass
    if written != n:
        raise RuntimeError(f"タイル分割で書き戻された点数が合わない: {_grouped(written)} / {_grouped(n)}"
                           "（タイル格子が bbox を覆えていない可能性）")
    return out, grid

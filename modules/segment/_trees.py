"""The tree segmentation: ground model, voxel thinning, voxel graph, trunks, growth from the
trunks, independent objects and pieces. Point- and voxel-sized work runs in the C++ core."""

import time
from dataclasses import dataclass
from typing import Any

import numpy as np
from tavrel import mem_status

from . import _core
from ._progress import _log
from ._settings import NONE, settings

HOLE_PASSES: int = 10000
# The ground grid costs its float heights, a fill flag and, at worst, two rings of cell numbers.
GRID_BYTES_PER_CELL: int = 4 + 1 + 16
GRID_MAX_CELLS: int = 1 << 33

NO_GROUND = "地面がありません。先に「地面抽出」を実行してください"
NO_CANDIDATES = ("塊にできる点がありません（地面・ノイズ・削除済み・重複点と、地面から {hag}m 以下の点は"
                 "塊にしません）")


def _check_extent(P: np.ndarray, V: float) -> None:
    """Refuses coordinates that the voxel keys and the ground grid cannot hold, instead of
    letting them wrap into wrong keys or cells."""
    lo = P.min(axis=0)
    hi = P.max(axis=0)
    if not (np.isfinite(lo).all() and np.isfinite(hi).all()):
        raise ValueError("座標に NaN または無限大の点があります")
    if (lo < 0).any():
        raise ValueError(f"ヘッダーの最小値より小さい座標の点があります（最小値からのずれ {float(lo.min()):.3f}m）")
    limit = _core.MAX_CELL * V
    if (np.floor(hi.astype(np.float64) / V) > _core.MAX_CELL).any():
        raise ValueError(f"点群の範囲が広すぎます: 一辺 {float(hi.max()):,.1f}m（ボクセル {V!r}m では {limit:,.0f}m まで）")


def _check_grid(nx: int, ny: int) -> None:
    cells = nx * ny
    need = cells * GRID_BYTES_PER_CELL
    status = mem_status()
    if cells > GRID_MAX_CELLS or (status is not None and need > status[0]):
        raise ValueError(f"地面格子が大きすぎます: {nx:,} × {ny:,} セル（約 {need / (1 << 30):,.1f} GiB）")


def _build_pieces(v: np.ndarray, A: np.ndarray, B: np.ndarray, tree: np.ndarray, dist: np.ndarray,
                  par: np.ndarray, S: dict[str, Any]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Pieces of every voxel: hop bands split into connected parts, small pieces merged into
    their parents, oversized pieces cut on a grid of the cap."""
    t = time.time()
    vpiece, ptree, ppar, raw, nsplit = _core.build_pieces(
        v, A, B, tree, dist, par, S["band_hops"], S["min_piece"], float(S["cap"]))
    _log(f"[segment] 塊 {len(ptree):,} 個（寄せる前 {raw:,}・上限 {S['cap']!r}m で切った塊 {nsplit:,}）  "
         f"{time.time() - t:.1f}s")
    return vpiece, ptree, ppar


@dataclass
class Voxels:
    """What the graph phase needs of the cloud: the point count, the candidate points and
    their voxels (centroids `v`, voxel of each candidate `inv`), heights above the ground."""
    points: int
    idx: np.ndarray
    v: np.ndarray
    inv: np.ndarray
    h: np.ndarray | None
    params: dict[str, Any]
    S: dict[str, Any]


def voxel_cloud(P: np.ndarray, cls: np.ndarray, params: dict[str, Any] | None = None) -> Voxels:
    """The ground model, the candidates above it and their voxels; after it the points
    themselves are no longer needed, so a caller that drops them frees their memory (12 bytes
    a point) before the graph phase, the peak of a run."""
    params, S = settings(params)
    V = S["V"]
    T = time.time()
    P = np.ascontiguousarray(P, dtype=np.float32)
    cls = np.ascontiguousarray(cls, dtype=np.uint8)
    if not (cls == 2).any():
        raise ValueError(NO_GROUND)
    _check_extent(P, V)

    nx, ny = _core.ground_shape(P)
    _check_grid(nx, ny)
    dem = _core.ground_minimum(P, cls, nx, ny)
    _core.fill_holes(dem, HOLE_PASSES)
    idx = _core.candidates(P, cls, dem, S["hag"])
    if len(idx) == 0:
        raise ValueError(NO_CANDIDATES.format(hag=f"{S['hag']:g}"))
    v, inv = _core.voxelize(P, idx, V)
    h = _core.heights(v, dem)
    del dem
    _log(f"[segment] 地上高と間引き {time.time() - T:.1f}s  対象 {len(idx):,} 点 → {len(v):,} ボクセル（{V!r}m）")
    return Voxels(len(P), idx, v, inv, h, params, S)


def segment_voxels(vox: Voxels) -> tuple[np.ndarray, np.ndarray, np.ndarray, int, dict[str, Any]]:
    """(labels per point, piece → tree, piece → parent, number of trees, effective parameters)."""
    S, V, v, h = vox.S, vox.S["V"], vox.v, vox.h
    t = time.time()
    A, B = _core.grid_edges(v, V)
    seeds, seed_tree, ntrees, boxes = _core.find_trunks(v, h, V, S["trunk_min"])
    bad = _core.bad_voxels(v, h, boxes)
    tree, dist, par, objects = _core.grow_trees(len(v), A, B, bad, seeds, seed_tree, ntrees)
    del bad, seeds, seed_tree, boxes, h
    vox.h = None
    _log(f"[segment] 幹 {ntrees} 本・独立した物体 {objects:,} 個  {time.time() - t:.1f}s")

    vpiece, ptree, ppar = _build_pieces(v, A, B, tree, dist, par, S)
    del A, B
    labels = np.full(vox.points, NONE, dtype=np.uint32)
    labels[vox.idx] = vpiece[vox.inv]
    return labels, ptree, ppar, int(ntrees), vox.params


def segment(P: np.ndarray, cls: np.ndarray,
            params: dict[str, Any] | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray, int, dict[str, Any]]:
    """(labels per point, piece → tree, piece → parent, number of trees, effective parameters)."""
    return segment_voxels(voxel_cloud(P, cls, params))

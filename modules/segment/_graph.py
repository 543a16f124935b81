"""The voxel graph primitives: packed voxel keys, edges between touching voxels, connected
components, compressed adjacency, breadth-first growth, and the cap split of pieces. The work
is done by the C++ core; results are signed 64-bit arrays with deterministic numbering."""

import numpy as np

from . import _core


def _i64(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.int64)


def _vkeys(v: np.ndarray, V: float) -> np.ndarray:
    return _core.vkeys(np.ascontiguousarray(v, dtype=np.float64), float(V))


def _grid_edges(v: np.ndarray, V: float) -> tuple[np.ndarray, np.ndarray]:
    return _core.grid_edges(np.ascontiguousarray(v, dtype=np.float64), float(V))


def _components(n: int, A: np.ndarray, B: np.ndarray) -> np.ndarray:
    return _core.components(int(n), _i64(A), _i64(B))


def _csr(n: int, A: np.ndarray, B: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return _core.csr(int(n), _i64(A), _i64(B))


def _bfs(n: int, indptr: np.ndarray, nbr: np.ndarray, seeds: np.ndarray,
         seed_lab: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    return _core.bfs(int(n), _i64(indptr), _i64(nbr), _i64(seeds), _i64(seed_lab))


def _cap_split(v: np.ndarray, vpiece: np.ndarray, ptree: np.ndarray, ppar: np.ndarray,
               cap: float) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Cuts every piece wider than `cap` on some axis into one fragment per occupied cap cell."""
    new_vpiece, new_ptree, new_ppar, _raw, nsplit = _core.cap_split(
        np.ascontiguousarray(v, dtype=np.float64), _i64(vpiece), _i64(ptree), _i64(ppar), float(cap))
    if nsplit == 0:
        return vpiece, ptree, ppar, 0
    return new_vpiece, new_ptree, new_ppar, nsplit

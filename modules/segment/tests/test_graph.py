"""The voxel graph primitives against the spelled-out examples and a numpy oracle."""

import numpy as np
import pytest
import segment

from . import reference


def cells(*c):
    """Voxel centroids at the centres of the given cells of a 0.1 m grid."""
    return (np.array(c, dtype=np.float64) + 0.5) * 0.1


@pytest.mark.parametrize("v, edges", [
    pytest.param(cells((0, 0, 0)), [], id="single voxel"),
    pytest.param(cells((0, 0, 0), (5, 5, 5)), [], id="apart"),
    pytest.param(cells((0, 0, 0), (1, 1, 1)), [(0, 1)], id="corner"),
    pytest.param(cells((1, 0, 0), (0, 1, 1)), [(1, 0)], id="backward offset"),
])
def test_grid_edges_examples(v, edges):
    A, B = segment._grid_edges(v, 0.1)
    assert list(zip(A.tolist(), B.tolist())) == edges


def test_full_block_has_158_edges():
    v = cells(*[(x, y, z) for x in range(3) for y in range(3) for z in range(3)])
    assert len(segment._grid_edges(v, 0.1)[0]) == 158


def test_key_of_origin_cell():
    assert segment._vkeys(cells((0, 0, 0)), 0.1).tolist() == [2 * 2**42 + 2 * 2**21 + 2]


@pytest.mark.parametrize("n, A, B, want", [
    (4, [3, 1], [1, 0], [0, 0, 1, 0]),
    (3, [], [], [0, 1, 2]),
])
def test_components_examples(n, A, B, want):
    assert segment._components(n, np.array(A, np.int64), np.array(B, np.int64)).tolist() == want


def test_csr_example():
    indptr, nbr = segment._csr(3, np.array([0, 0]), np.array([1, 2]))
    assert (indptr.tolist(), nbr.tolist()) == ([0, 2, 3, 4], [1, 2, 0, 0])


@pytest.mark.parametrize("seeds, labels, want", [
    ([0, 2], [5, 3], (3, 2, 1)),
    ([0, 2], [4, 4], (4, 0, 1)),
    ([2, 0], [4, 4], (4, 2, 1)),
])
def test_bfs_ties_on_a_path(seeds, labels, want):
    indptr, nbr = segment._csr(3, np.array([0, 1]), np.array([1, 2]))
    lab, par, dist = segment._bfs(3, indptr, nbr, np.array(seeds), np.array(labels))
    assert (lab[1], par[1], dist[1]) == want


def test_bfs_without_seeds_reaches_nothing():
    indptr, nbr = segment._csr(3, np.array([0, 1]), np.array([1, 2]))
    for a in segment._bfs(3, indptr, nbr, np.array([], np.int64), np.array([], np.int64)):
        assert a.tolist() == [-1, -1, -1]


@pytest.mark.parametrize("seed", range(6))
def test_primitives_equal_the_oracle_on_random_voxels(seed):
    rng = np.random.default_rng(seed)
    occupied = np.unique(rng.integers(0, 12, size=(rng.integers(1, 700), 3)), axis=0)
    v = (rng.permutation(occupied) + rng.uniform(0.05, 0.95, size=occupied.shape)) * 0.25
    A, B = segment._grid_edges(v, 0.25)
    rA, rB = reference.grid_edges(v, 0.25)
    assert A.tolist() == rA.tolist() and B.tolist() == rB.tolist()

    n = len(v)
    keep = rng.random(len(A)) < 0.4  # sparser graphs have several components
    A, B = A[keep], B[keep]
    assert segment._components(n, A, B).tolist() == reference.components(n, A, B).tolist()
    indptr, nbr = segment._csr(n, A, B)
    r_indptr, r_nbr = reference.csr(n, A, B)
    assert indptr.tolist() == r_indptr.tolist() and nbr.tolist() == r_nbr.tolist()

    seeds = rng.choice(n, size=min(n, 5), replace=False)
    labels = rng.integers(0, 3, size=len(seeds))
    got = segment._bfs(n, indptr, nbr, seeds, labels)
    want = reference.bfs(n, r_indptr, r_nbr, seeds, labels)
    for g, w in zip(got, want):
        assert g.tolist() == w.tolist()


@pytest.mark.parametrize("call", [
    pytest.param(lambda: segment._components(2, np.array([0]), np.array([2])), id="edge past n"),
    pytest.param(lambda: segment._csr(2, np.array([0, 1]), np.array([1])), id="unequal lengths"),
    pytest.param(lambda: segment._bfs(2, np.array([0, 0, 0]), np.array([], np.int64), np.array([3]),
                                      np.array([0])), id="seed past n"),
])
def test_bad_indices_are_refused_not_read(call):
    with pytest.raises(ValueError):
        call()

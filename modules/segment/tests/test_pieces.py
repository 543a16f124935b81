"""Piece stage: band split, merging into parents and the cap split, against a numpy oracle."""

import numpy as np
import pytest
import segment
from segment import _core

from . import reference


def test_cap_split_cuts_only_wider_pieces():
    # piece 0: extent exactly 1.0 (kept); piece 1: extent 1.5 (cut in two); piece 2 after it.
    v = np.array([[0, 0, 0], [1.0, 0, 0], [0, 5, 0], [1.5, 5, 0], [9, 9, 9]], dtype=np.float64)
    vpiece = np.array([0, 0, 1, 1, 2])
    ptree = np.array([0, 0, 1])
    ppar = np.array([-1, 0, 1])
    new, nptree, nppar, nsplit = segment._cap_split(v, vpiece, ptree, ppar, 1.0)
    assert nsplit == 1
    assert new.tolist() == [0, 0, 1, 2, 3]
    assert nptree.tolist() == [0, 0, 0, 1]
    assert nppar.tolist() == [-1, 0, 0, 1]  # the child of the cut piece points to its first fragment


def test_cap_split_leaves_small_pieces_alone():
    v = np.zeros((2, 3))
    vpiece, ptree, ppar = np.array([0, 1]), np.array([0, 1]), np.array([-1, -1])
    assert segment._cap_split(v, vpiece, ptree, ppar, 1.0)[3] == 0


def random_forest_voxels(rng):
    """Voxels of a few columns with bushy tops: growth from the columns' bottoms gives trees."""
    occupied = np.unique(rng.integers(0, 14, size=(900, 3)) * np.array([1, 1, 2]), axis=0)
    v = (occupied + 0.5) * 0.25
    A, B = reference.grid_edges(v, 0.25)
    seeds = np.nonzero(occupied[:, 2] == 0)[0][:4]
    indptr, nbr = reference.csr(len(v), A, B)
    lab, par, dist = reference.bfs(len(v), indptr, nbr, seeds, np.arange(len(seeds)))
    unreached = lab < 0
    comp = reference.components(len(v), A[unreached[A] & unreached[B]], B[unreached[A] & unreached[B]])
    objects = np.unique(comp[unreached], return_inverse=True)[1].reshape(-1)
    tree = lab.copy()
    tree[unreached] = len(seeds) + objects
    return v, A, B, tree, dist, par


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("band_hops, min_piece, cap", [(2, 3, 12.0), (3, 8, 1.0), (6, 32, 0.6)])
def test_build_pieces_equals_the_oracle(seed, band_hops, min_piece, cap):
    v, A, B, tree, dist, par = random_forest_voxels(np.random.default_rng(seed))
    got = _core.build_pieces(v, A, B, tree, dist, par, band_hops, min_piece, cap)
    want = reference.build_pieces(v, A, B, tree, dist, par, band_hops, min_piece, cap)
    vpiece, ptree, ppar, nsplit, raw = want
    assert got[0].tolist() == vpiece.tolist()
    assert got[1].tolist() == ptree.tolist()
    assert got[2].tolist() == ppar.tolist()
    assert (got[3], got[4]) == (raw, nsplit)

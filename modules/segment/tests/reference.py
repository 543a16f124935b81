"""Plain numpy versions of the voxel graph primitives, the ground fill and the piece stage,
written the slow, obvious way: the oracle the C++ core is compared with."""

import numpy as np

OFFSETS = [(dx, dy, dz) for dx in (-1, 0, 1) for dy in (-1, 0, 1) for dz in (-1, 0, 1) if (dx, dy, dz) > (0, 0, 0)]


def vkeys(v, V):
    k = np.floor(v / V).astype(np.int64) + 2
    return (k[:, 0] << 42) | (k[:, 1] << 21) | k[:, 2]


def grid_edges(v, V):
    key = vkeys(v, V)
    order = np.argsort(key, kind="stable")
    sk = key[order]
    A, B = [], []
    for dx, dy, dz in OFFSETS:
        q = key + (dx * (1 << 42) + dy * (1 << 21) + dz)
        pos = np.searchsorted(sk, q)
        pos[pos == len(sk)] = 0
        hit = sk[pos] == q if len(sk) else np.zeros(0, bool)
        A.append(np.nonzero(hit)[0])
        B.append(order[pos[hit]])
    return np.concatenate(A).astype(np.int64), np.concatenate(B).astype(np.int64)


def components(n, A, B):
    p = np.arange(n)
    while True:
        ra, rb = p[A], p[B]
        if (ra == rb).all():
            break
        np.minimum.at(p, np.maximum(ra, rb), np.minimum(ra, rb))
        while True:
            q = p[p]
            if (q == p).all():
                break
            p = q
    return np.unique(p, return_inverse=True)[1].reshape(-1).astype(np.int64)


def csr(n, A, B):
    s = np.concatenate([A, B])
    t = np.concatenate([B, A])
    o = np.argsort(s, kind="stable")
    indptr = np.concatenate([[0], np.cumsum(np.bincount(s, minlength=n))]).astype(np.int64)
    return indptr, t[o].astype(np.int64)


def bfs(n, indptr, nbr, seeds, seed_lab):
    lab = np.full(n, -1, np.int64)
    par = np.full(n, -1, np.int64)
    dist = np.full(n, -1, np.int64)
    lab[seeds] = seed_lab
    dist[seeds] = 0
    f = np.asarray(seeds, np.int64)
    k = 0
    while len(f):
        k += 1
        st = indptr[f]
        c = indptr[f + 1] - st
        src = np.repeat(f, c)
        tgt = nbr[np.repeat(st, c) + (np.arange(c.sum()) - np.repeat(np.cumsum(c) - c, c))]
        keep = lab[tgt] < 0
        src, tgt = src[keep], tgt[keep]
        if not len(tgt):
            break
        o = np.lexsort((lab[src], tgt))
        src, tgt = src[o], tgt[o]
        first = np.ones(len(tgt), bool)
        first[1:] = tgt[1:] != tgt[:-1]
        src, tgt = src[first], tgt[first]
        lab[tgt] = lab[src]
        par[tgt] = src
        dist[tgt] = k
        f = np.sort(tgt)
    return lab, par, dist


def fill_holes(dem, passes):
    dem = dem.copy()
    for _ in range(passes):
        m = np.isinf(dem)
        if not m.any():
            break
        pad = np.pad(dem, 1, constant_values=np.inf)
        around = np.minimum.reduce([pad[:-2, 1:-1], pad[2:, 1:-1], pad[1:-1, :-2], pad[1:-1, 2:]])
        dem[m] = around[m]
    return dem


def build_pieces(v, A, B, tree, dist, par, band_hops, min_piece, cap):
    n = len(tree)
    band = np.where(dist >= 0, dist // band_hops, -1)
    keep = (tree[A] == tree[B]) & (band[A] == band[B])
    pc = components(n, A[keep], B[keep])
    NP = int(pc.max()) + 1 if n else 0
    hop = np.where(dist >= 0, dist, 1 << 40)
    o = np.lexsort((hop, pc))
    firsts = np.ones(n, bool)
    firsts[1:] = pc[o][1:] != pc[o][:-1]
    first = np.empty(NP, np.int64)
    first[pc[o][firsts]] = o[firsts]
    rawpar = np.full(NP, -1, np.int64)
    has = par[first] >= 0
    rawpar[has] = pc[par[first][has]]
    size = np.bincount(pc, minlength=NP)
    root = np.arange(NP)
    for _ in range(1000):
        sel = (size[root] < min_piece) & (rawpar[root] >= 0)
        if not sel.any():
            break
        root[sel] = rawpar[root[sel]]
    roots, final = np.unique(root, return_inverse=True)
    final = final.reshape(-1)
    vpiece = final[pc]
    ptree = np.zeros(len(roots), np.int64)
    ptree[vpiece] = tree
    ppar = np.full(len(roots), -1, np.int64)
    hp = rawpar[roots] >= 0
    ppar[hp] = final[rawpar[roots][hp]]
    return cap_split(v, vpiece, ptree, ppar, cap) + (NP,)


def cap_split(v, vpiece, ptree, ppar, cap):
    NP = len(ptree)
    lo = np.full((NP, 3), np.inf)
    hi = np.full((NP, 3), -np.inf)
    np.minimum.at(lo, vpiece, v)
    np.maximum.at(hi, vpiece, v)
    big = (hi - lo).max(axis=1) > cap
    if not big.any():
        return vpiece, ptree, ppar, 0
    c = np.floor(v / cap).astype(np.int64)
    key = np.where(big[vpiece], (c[:, 0] << 42) | (c[:, 1] << 21) | c[:, 2], -1)
    pairs, new = np.unique(np.stack([vpiece, key], axis=1), axis=0, return_inverse=True)
    new = new.reshape(-1)
    first_new = np.full(NP, -1, np.int64)
    old = pairs[:, 0]
    firsts = np.ones(len(old), bool)
    firsts[1:] = old[1:] != old[:-1]
    first_new[old[firsts]] = np.nonzero(firsts)[0]
    nptree = ptree[old]
    nppar = np.where(ppar[old] >= 0, first_new[ppar[old]], -1)
    return new, nptree, nppar, int(big.sum())

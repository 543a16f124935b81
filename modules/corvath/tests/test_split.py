"""The spill's split of a batch of point records into tile files, against the same rule
written with numpy arrays: each point's tile as TileGrid.index_of gives it, its strip part cut
a hair wider than the strip."""
import os

import numpy as np
import pytest

from corvath import REC, SpillWriter, TileGrid, _core

from .clouds import raw_records


def reference_files(records, scales, offsets, grid, strip):
    """{file name: rows} of one batch tagged from 0, the rule worked with numpy arrays."""
    f = records.reshape(-1).view(np.dtype({"names": ["x", "y", "z", "returns", "cls"],
                                           "formats": ["<i4", "<i4", "<i4", "u1", "u1"],
                                           "offsets": [0, 4, 8, 14, 16], "itemsize": records.shape[1]}))
    n = f.size
    with np.errstate(all="ignore"):  # coordinates that are not finite
        x = f["x"].astype(np.float64) * scales[0]
        x += offsets[0]
        y = f["y"].astype(np.float64) * scales[1]
        y += offsets[1]
        ix, iy = grid.index_of(x, y)
    key = ix * grid.ny + iy
    strip = float(strip) if 0.0 < float(strip) < grid.length / 2 else 0.0
    if strip:
        s = strip + grid.q * 1e-6
        part = np.zeros(n, dtype=np.int64)
        for v, i, k0, weight in ((x, ix, grid.k0x, 1), (y, iy, grid.k0y, 3)):
            low = (k0 + i * grid.steps) * grid.q
            high = low + grid.length
            with np.errstate(invalid="ignore"):
                part += weight * ((v >= low + s).astype(np.int64) + (v >= high - s))
        key = key * 9 + part
    rows = np.empty(n, dtype=REC)
    rows["gidx"] = np.arange(n)
    rows["x"], rows["y"], rows["z"], rows["cls"] = f["x"], f["y"], f["z"], f["cls"]
    rows["rn"], rows["nr"] = f["returns"] & 15, f["returns"] >> 4
    files = {}
    for k in np.unique(key).tolist():
        tile, p = divmod(k, 9) if strip else (k, None)
        ix_, iy_ = divmod(tile, grid.ny)
        name = f"sp_{ix_}_{iy_}" if p is None else f"sp_{ix_}_{iy_}_{p}"
        files[name + ".bin"] = rows[key == k].tobytes()
    return files


def lattice(rng, n, lo, hi, edges):
    """Raw coordinates on a 0.01 lattice over [lo, hi), a third of them exactly on `edges`."""
    v = np.round(rng.uniform(lo, hi, n) * 100).astype(np.int32)
    on = rng.random(n) < 1 / 3
    v[on] = np.round(rng.choice(edges, int(on.sum())) * 100).astype(np.int32)
    return v


EDGES_10 = np.array([0.0, 10.0, 20.0, 30.0, 2.0, 8.0, 12.0, 18.0, 22.0, 28.0, 1.99, 8.01, 7.99, 12.01])
CASES = {
    # grid, strip, scales, offsets, raw range (real before scaling), edges
    "tiles": (TileGrid(1.0, 0, 0, 10, 4, 4), 0.0, (0.01,) * 3, (0.0,) * 3, (-5, 45), EDGES_10),
    "strips": (TileGrid(1.0, 0, 0, 10, 4, 4), 2.0, (0.01,) * 3, (0.0,) * 3, (-5, 45), EDGES_10),
    "strips of half a tile are off": (TileGrid(1.0, 0, 0, 10, 4, 4), 5.0, (0.01,) * 3, (0.0,) * 3, (-5, 45), EDGES_10),
    "offset origin and scaling": (TileGrid(0.5, -7, 3, 9, 5, 6), 0.75, (0.001, 0.003, 1.0), (1000.5, -2.25, 0.0),
                                  (-20, 25), np.array([-3.5, -0.25, 1.0, 4.25, 8.75, 0.5])),
    "a node across many tiles": (TileGrid(1.0, 0, 0, 1, 50, 50), 0.25, (0.01,) * 3, (0.0,) * 3, (0, 50),
                                 np.arange(0.0, 50.0, 0.25)),
    "not finite, origin above zero": (TileGrid(1.0, 5, -5, 10, 3, 3), 2.0, (1e306, float("nan"), 1.0),
                                      (0.0, 0.0, 0.0), (-5, 5), np.array([0.0])),
    "not finite, origin below zero": (TileGrid(1.0, -5, 5, 10, 3, 3), 2.0, (float("nan"), 1e306, 1.0),
                                      (0.0, 0.0, 0.0), (-5, 5), np.array([0.0])),
    "infinite offset": (TileGrid(1.0, 0, 0, 10, 3, 3), 0.0, (0.01,) * 3, (float("inf"), float("-inf"), 0.0),
                        (0, 30), EDGES_10),
}


def _records(case, n, seed=7):
    _grid, _strip, _scales, _offsets, (lo, hi), edges = CASES[case]
    rng = np.random.default_rng(seed)
    return raw_records(lattice(rng, n, lo, hi, edges), lattice(rng, n, lo, hi, edges),
                       rng.integers(-2**31, 2**31, n, dtype=np.int64).astype(np.int32),
                       rng.integers(0, 256, n).astype(np.uint8), rng.integers(0, 256, n).astype(np.uint8))


@pytest.mark.parametrize("case", CASES)
def test_spilled_files_follow_the_rule(tmp_path, case):
    """Written in batches of uneven size: each file holds its points in batch order."""
    grid, strip, scales, offsets, *_ = CASES[case]
    records = _records(case, 60_000)
    w = SpillWriter(str(tmp_path), grid, strip=strip)
    for a, b in ((0, 1), (1, 17_000), (17_000, 17_000), (17_000, 60_000)):
        w.write(records[a:b], a, scales, offsets)
    w.close()
    want = reference_files(records, scales, offsets, grid, strip)
    assert sorted(os.listdir(tmp_path)) == sorted(want)
    for name, rows in want.items():
        assert (tmp_path / name).read_bytes() == rows, name
    assert sum(n for *_, n in w.tiles) == records.shape[0]


@pytest.mark.parametrize("case", ["strips", "a node across many tiles", "not finite, origin above zero"])
def test_any_thread_count_splits_alike(case):
    grid, strip, scales, offsets, *_ = CASES[case]
    records = _records(case, 200_000, seed=11)
    cut = strip + grid.q * 1e-6 if 0 < strip < grid.length / 2 else 0.0
    got = []
    for threads in (1, 3, 8):
        rows = np.empty(records.shape[0] * REC.itemsize, np.uint8)
        got.append((*_core.split_batch(records, 0, None, list(scales), list(offsets), grid.q, grid.k0x, grid.k0y,
                                       grid.steps, grid.nx, grid.ny, cut, rows, threads), rows))
    for keys, counts, rows in got[1:]:
        assert np.array_equal(keys, got[0][0]) and np.array_equal(counts, got[0][1])
        assert np.array_equal(rows, got[0][2])
    assert b"".join(reference_files(records, scales, offsets, grid, strip).values()) == got[0][2].tobytes()


def test_given_classes_replace_the_records():
    records = raw_records(np.array([1, 2, 3], np.int32), np.zeros(3, np.int32), cls=np.array([1, 1, 1], np.uint8))
    rows = np.empty(3 * REC.itemsize, np.uint8)
    _core.split_batch(records, 5, np.array([7, 8, 9], np.uint8), [1.0] * 3, [0.0] * 3, 1.0, 0, 0, 10, 1, 1, 0.0, rows, 0)
    got = rows.view(REC)
    assert got["cls"].tolist() == [7, 8, 9] and got["gidx"].tolist() == [5, 6, 7]
    with pytest.raises(ValueError):
        _core.split_batch(records, 0, np.array([7], np.uint8), [1.0] * 3, [0.0] * 3, 1.0, 0, 0, 10, 1, 1, 0.0, rows, 0)

import os
import resource

import numpy as np
import pytest

import corvath
from corvath import REC, SpillWriter, TileGrid, read_tile

from .clouds import raw_records


SCALES, OFFSETS = (0.01, 0.01, 0.01), (0.0, 0.0, 0.0)


def _write(w, x, y, start=0, returns=None):
    """Points at (x, y) on the 0.01 lattice, class 3, written as one batch tagged from `start`;
    their real x and y as spilled."""
    xi = np.round(np.asarray(x, np.float64) * 100).astype(np.int32)
    yi = np.round(np.asarray(y, np.float64) * 100).astype(np.int32)
    w.write(raw_records(xi, yi, cls=np.full(xi.size, 3, np.uint8), returns=returns), start, SCALES, OFFSETS)
    return xi * 0.01, yi * 0.01


def test_record_is_23_packed_bytes():
    assert REC.itemsize == 23


def test_batch_goes_to_its_tiles_in_batch_order(tmp_path):
    w = SpillWriter(str(tmp_path / "w"), TileGrid(1.0, 0, 0, 10, 2, 6), "_b")
    _write(w, [15, 1, 2, 15, -5, 1], [55, 1, 1, 3, 100, 1], returns=np.arange(6, dtype=np.uint8))
    _write(w, [], [])
    w.close()
    assert w.tiles == [(0, 0, 3), (0, 5, 1), (1, 0, 1), (1, 5, 1)]
    assert os.path.basename(w.path(0, 5)) == "sp_0_5_b.bin"
    t00 = read_tile(w.path(0, 0))
    assert t00["gidx"].tolist() == [1, 2, 5] and t00["rn"].tolist() == [1, 2, 5]
    assert t00["nr"].tolist() == [0, 0, 0] and t00["cls"].tolist() == [3, 3, 3]
    assert read_tile(w.path(0, 5))["gidx"].tolist() == [4]  # clamped from outside the grid
    assert sorted(os.listdir(w.workdir)) == sorted(os.path.basename(w.path(a, b)) for a, b, _ in w.tiles)


def test_more_tiles_than_the_open_file_limit(tmp_path, monkeypatch):
    """Thousands of tiles under a soft limit of 64 open files: every tile complete."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
    try:
        rng = np.random.default_rng(1)
        w = SpillWriter(str(tmp_path), TileGrid(1.0, 0, 0, 1, 50, 50))
        x_all, y_all = [], []
        for b in range(4):
            x, y = _write(w, rng.uniform(0, 50, 20_000), rng.uniform(0, 50, 20_000), start=b * 20_000)
            x_all.append(x)
            y_all.append(y)
        w.close()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    x, y = np.concatenate(x_all), np.concatenate(y_all)
    assert len(w.tiles) == 2500 and sum(c for *_, c in w.tiles) == x.size
    ix, iy = w.grid.index_of(x, y)
    for a, b in [(0, 0), (17, 33), (49, 49)]:
        assert read_tile(w.path(a, b))["gidx"].tolist() == np.flatnonzero((ix == a) & (iy == b)).tolist()


def test_raise_open_file_limit_reaches_the_hard_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 128), hard))
    try:
        assert corvath.raise_open_file_limit() == resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        assert resource.getrlimit(resource.RLIMIT_NOFILE)[0] in (hard, resource.RLIM_INFINITY)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_cleanup_tolerates_missing_files_and_keeps_the_directory(tmp_path):
    w = SpillWriter(str(tmp_path / "w"), TileGrid(1.0, 0, 0, 10, 2, 2))
    _write(w, [1, 15], [1, 1])
    w.close()
    os.remove(w.path(0, 0))
    w.cleanup()
    assert w.tiles == [] and os.listdir(tmp_path / "w") == []


def test_a_planted_link_is_not_followed(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    w = SpillWriter(str(tmp_path / "w"), TileGrid(1.0, 0, 0, 10, 1, 1))
    os.symlink(victim, w.path(0, 0))
    with pytest.raises(OSError):
        _write(w, [1], [1])
        w.close()
    assert victim.read_bytes() == b"keep"


@pytest.mark.parametrize("gidx, ok", [([], True), ([4], True), ([1, 2, 9], True), ([1, 1], False), ([3, 2], False)])
def test_read_tile_order_check(tmp_path, gidx, ok):
    rec = np.zeros(len(gidx), dtype=REC)
    rec["gidx"] = gidx
    path = tmp_path / "t.bin"
    rec.tofile(path)
    if ok:
        assert read_tile(str(path))["gidx"].tolist() == gidx
    else:
        with pytest.raises(RuntimeError, match="スピルファイルが格納順で書かれていない: " + str(path)):
            read_tile(str(path))


def test_read_tile_refuses_a_torn_file(tmp_path):
    path = tmp_path / "t.bin"
    path.write_bytes(bytes(23 * 2 + 5))
    with pytest.raises(ValueError):
        read_tile(str(path))


@pytest.mark.parametrize("fails", ["write", "flush"])
def test_a_failed_write_is_raised_by_close(tmp_path, monkeypatch, fails):
    """A full disk met while a batch is appended, or when a file's last rows are flushed, fails
    the spill: the files would lack those rows."""
    import errno
    import io

    class Full(io.BufferedWriter):
        def write(self, b):
            if fails == "write":
                raise OSError(errno.ENOSPC, "full")
            return super().write(b)

        def close(self):
            if fails == "flush":
                super().close()
                raise OSError(errno.ENOSPC, "full")
            super().close()

    monkeypatch.setattr(corvath._spill.os, "fdopen", lambda fd, mode: Full(io.FileIO(fd, "w")))
    w = SpillWriter(str(tmp_path / "w"), TileGrid(1.0, 0, 0, 10, 2, 2))
    _write(w, [1, 15], [1, 1])
    with pytest.raises(OSError, match="full"):
        w.close()
    w.cleanup()
    assert os.listdir(tmp_path / "w") == []

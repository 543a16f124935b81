"""Spill files: one file of packed 23-byte records per tile, appended batch by batch."""
from __future__ import annotations

import os
import resource
from collections import OrderedDict
from typing import BinaryIO

import numpy as np

from ._grid import TileGrid

REC = np.dtype([("gidx", "<i8"), ("x", "<i4"), ("y", "<i4"), ("z", "<i4"),
                ("cls", "u1"), ("rn", "u1"), ("nr", "u1")])

# Tile files held open at once; the least recently written is closed (and reopened for
# appending when it gets points again), so a grid of thousands of tiles stays under the
# process's open-file limit.
SPILL_OPEN_FILES: int = 256

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
_APPEND = os.O_WRONLY | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


def raise_open_file_limit() -> int:
    """Lifts the soft open-file limit to the hard one; returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


def _open_budget() -> int:
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return SPILL_OPEN_FILES
    # Leave room for the reader, the interpreter and the libraries.
    return max(1, min(SPILL_OPEN_FILES, soft // 2))


class SpillWriter:
    def __init__(self, workdir: str, grid: TileGrid, tag: str = "") -> None:
        self.workdir = workdir
        self.grid = grid
        self.tag = tag
        self._files: OrderedDict[tuple[int, int], BinaryIO] = OrderedDict()
        self._counts: dict[tuple[int, int], int] = {}
        self._max_open = _open_budget()
        os.makedirs(workdir, exist_ok=True)

    def path(self, ix: int, iy: int) -> str:
        return os.path.join(self.workdir, f"sp_{ix}_{iy}{self.tag}.bin")

    def write(self, gidx: np.ndarray, xi: np.ndarray, yi: np.ndarray, zi: np.ndarray, cls: np.ndarray,
              x: np.ndarray, y: np.ndarray, rn: np.ndarray | None = None, nr: np.ndarray | None = None) -> None:
        """Appends a batch to the files of its tiles, ascending (ix, iy), batch order within a tile."""
        if len(gidx) == 0:
            return
        ix, iy = self.grid.index_of(x, y)
        key = (ix << 32) ^ (iy & 0xFFFFFFFF)
        order = np.argsort(key, kind="stable")
        ks = key[order]
        starts = np.flatnonzero(np.r_[True, ks[1:] != ks[:-1]])
        ends = np.r_[starts[1:], ks.size]
        for s, e in zip(starts.tolist(), ends.tolist()):
            first = order[s]
            self._append(int(ix[first]), int(iy[first]), order[s:e], gidx, xi, yi, zi, cls, rn, nr)

    def _handle(self, tile: tuple[int, int]) -> BinaryIO:
        f = self._files.get(tile)
        if f is not None:
            self._files.move_to_end(tile)
            return f
        while len(self._files) >= self._max_open:
            _, oldest = self._files.popitem(last=False)
            oldest.close()
        if tile in self._counts:
            fd = os.open(self.path(*tile), _APPEND)
        else:
            fd = os.open(self.path(*tile), _CREATE, 0o600)
            self._counts[tile] = 0
        f = os.fdopen(fd, "ab")
        self._files[tile] = f
        return f

    def _append(self, a: int, b: int, sel: np.ndarray, gidx: np.ndarray, xi: np.ndarray, yi: np.ndarray,
                zi: np.ndarray, cls: np.ndarray, rn: np.ndarray | None, nr: np.ndarray | None) -> None:
        buf = np.zeros(len(sel), dtype=REC)
        buf["gidx"] = gidx[sel]
        buf["x"] = xi[sel]
        buf["y"] = yi[sel]
        buf["z"] = zi[sel]
        buf["cls"] = cls[sel]
        if rn is not None:
            buf["rn"] = rn[sel]
        if nr is not None:
            buf["nr"] = nr[sel]
        self._handle((a, b)).write(memoryview(buf).cast("B"))
        self._counts[(a, b)] += len(sel)

    def close(self) -> None:
        while self._files:
            _, f = self._files.popitem(last=False)
            try:
                f.close()
            except OSError:
                pass

    @property
    def tiles(self) -> list[tuple[int, int, int]]:
        return [(ix, iy, n) for (ix, iy), n in sorted(self._counts.items())]

    def cleanup(self) -> None:
        self.close()
        for tile in self._counts:
            try:
                os.remove(self.path(*tile))
            except OSError:
                pass
        self._counts.clear()


def read_tile(path: str) -> np.ndarray:
    """All records of one spill file; refuses a torn file or one out of gidx order."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size % REC.itemsize:
            raise ValueError(f"スピルファイルの長さがレコードの倍数でない: {path} ({size} バイト)")
        rec = np.fromfile(f, dtype=REC, count=size // REC.itemsize)
    if rec.size != size // REC.itemsize:
        raise ValueError(f"スピルファイルが途中で切れている: {path}")
    if rec.size >= 2 and not bool(np.all(rec["gidx"][1:] > rec["gidx"][:-1])):
        raise RuntimeError("スピルファイルが格納順で書かれていない: " + str(path))
    return rec

"""Spill files: one file of packed 23-byte records per tile, appended batch by batch."""
from __future__ import annotations

import os
import resource
from collections import OrderedDict
from collections.abc import Sequence
from typing import BinaryIO

import numpy as np

import heskin

from . import _core
from ._columns import axis_values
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


# Files of a tile with strips: part = (part along x) + 3 * (part along y), each 0, 1 or 2.
PARTS = 9


def _margin(grid: TileGrid) -> float:
    return grid.q * 1e-6


class SpillWriter:
    """One record file per tile; with `strip`, nine per tile, by where its points lie: within
    `strip` of its low x edge (part 0 along x), of its high one (2) or between (1), likewise
    along y. A region then reads of a neighbour only the strip facing it (region_records). Strips
    are off (one file a tile) when `strip` is 0 or half a tile or more."""

    def __init__(self, workdir: str, grid: TileGrid, tag: str = "", strip: float = 0.0) -> None:
        self.workdir = workdir
        self.grid = grid
        self.tag = tag
        self.strip = float(strip) if 0.0 < float(strip) < grid.length / 2 else 0.0
        self._files: OrderedDict[tuple[int, int, int], BinaryIO] = OrderedDict()
        self._counts: dict[tuple[int, int, int], int] = {}
        self._max_open = _open_budget()
        # A batch's rows are appended to their files on a thread of their own while the next
        # batch is split into the other buffer. The buffers are kept from batch to batch: their
        # pages are not faulted in anew.
        self._rows = [np.empty(0, dtype=np.uint8), np.empty(0, dtype=np.uint8)]
        self._turn = 0
        self._appends = heskin.Behind(self._append_groups)
        os.makedirs(workdir, exist_ok=True)

    def path(self, ix: int, iy: int, part: int | None = None) -> str:
        """The file of tile (ix, iy), or of one of its parts when strips are on."""
        name = f"sp_{ix}_{iy}" if part is None else f"sp_{ix}_{iy}_{part}"
        return os.path.join(self.workdir, f"{name}{self.tag}.bin")

    def part_paths(self, ix: int, iy: int, along_x: tuple[int, ...] = (0, 1, 2),
                   along_y: tuple[int, ...] = (0, 1, 2)) -> list[str]:
        """The files written for tile (ix, iy), of the given parts when strips are on."""
        if not self.strip:
            return [self.path(ix, iy)] if (ix, iy, -1) in self._counts else []
        return [self.path(ix, iy, px + 3 * py) for py in along_y for px in along_x if (ix, iy, px + 3 * py) in self._counts]

    def write(self, records: np.ndarray, first_gidx: int, scales: Sequence[float], offsets: Sequence[float],
              classes: np.ndarray | None = None) -> None:
        """Appends a batch of raw point records (n × point length, uint8), tagged `first_gidx`
        on, to the files of their tiles (and parts), in batch order within a file; `classes`
        (n bytes) replace the records' own. A point's tile and part follow from its real x and
        y (raw * scale + offset), as TileGrid.index_of places it and the strips cut a hair
        wider than asked: a point exactly `strip` beyond the next tile's edge is in the strip,
        however that edge rounds. The rows reach their files while the caller goes on; a
        failure to write them is raised by the next write or by close."""
        n = records.shape[0]
        if n == 0:
            return
        rows = self._rows[self._turn]
        if rows.size < n * REC.itemsize:
            rows = self._rows[self._turn] = np.empty(n * REC.itemsize, dtype=np.uint8)
        g = self.grid
        cut = self.strip + _margin(g) if self.strip else 0.0
        keys, counts = _core.split_batch(records, int(first_gidx), classes, axis_values(scales), axis_values(offsets),
                                         g.q, g.k0x, g.k0y, g.steps, g.nx, g.ny, cut, rows, 0)
        # The previous batch's rows go first, and free the other buffer.
        self._appends(rows, keys.tolist(), counts.tolist())
        self._turn ^= 1

    def _append_groups(self, rows: np.ndarray, keys: list[int], counts: list[int]) -> None:
        at, packed = 0, memoryview(rows)
        for key, count in zip(keys, counts):
            end = at + count * REC.itemsize
            self._append(self._file_of(key), packed[at:end], count)
            at = end

    def _file_of(self, key: int) -> tuple[int, int, int]:
        tile, part = divmod(key, PARTS) if self.strip else (key, -1)
        return (*divmod(tile, self.grid.ny), part)

    def _handle(self, file: tuple[int, int, int]) -> BinaryIO:
        f = self._files.get(file)
        if f is not None:
            self._files.move_to_end(file)
            return f
        while len(self._files) >= self._max_open:
            _, oldest = self._files.popitem(last=False)
            oldest.close()
        path = self.path(file[0], file[1], None if file[2] < 0 else file[2])
        if file in self._counts:
            fd = os.open(path, _APPEND)
        else:
            fd = os.open(path, _CREATE, 0o600)
            self._counts[file] = 0
        f = os.fdopen(fd, "ab")
        self._files[file] = f
        return f

    def _append(self, file: tuple[int, int, int], rows: memoryview, count: int) -> None:
        self._handle(file).write(rows)
        self._counts[file] += count

    def close(self) -> None:
        """Waits for the rows still being appended and closes every file; raises the first
        failure to write, once all are closed."""
        failure: BaseException | None = None
        try:
            self._appends.close()
        except BaseException as e:
            failure = e
        # The row buffers are not needed once the spill is written; the regions are read after.
        self._rows = [np.empty(0, dtype=np.uint8), np.empty(0, dtype=np.uint8)]
        while self._files:
            _, f = self._files.popitem(last=False)
            try:
                f.close()  # flushes what the file still buffers
            except OSError as e:
                failure = failure or e
        if failure is not None:
            raise failure

    @property
    def tiles(self) -> list[tuple[int, int, int]]:
        counts: dict[tuple[int, int], int] = {}
        for (ix, iy, _part), n in self._counts.items():
            counts[(ix, iy)] = counts.get((ix, iy), 0) + n
        return [(ix, iy, n) for (ix, iy), n in sorted(counts.items())]

    def cleanup(self) -> None:
        """Closes and removes every file written; whatever failed to be written no longer matters."""
        try:
            self.close()
        except Exception:
            pass
        for ix, iy, part in self._counts:
            try:
                os.remove(self.path(ix, iy, None if part < 0 else part))
            except OSError:
                pass
        self._counts.clear()


def tile_length(path: str) -> int:
    """Records in one spill file; refuses a torn file."""
    size = os.stat(path).st_size
    if size % REC.itemsize:
        raise ValueError(f"スピルファイルの長さがレコードの倍数でない: {path} ({size} バイト)")
    return size // REC.itemsize


def read_tile(path: str, out: np.ndarray | None = None) -> np.ndarray:
    """All records of one spill file, into `out` (REC, their number) when given; refuses a torn
    file or one out of gidx order."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size % REC.itemsize:
            raise ValueError(f"スピルファイルの長さがレコードの倍数でない: {path} ({size} バイト)")
        count = size // REC.itemsize
        if out is None:
            rec = np.fromfile(f, dtype=REC, count=count)
            got = rec.size
        else:
            if out.size != count:
                raise ValueError(f"スピルファイルの長さが変わった: {path} ({out.size} → {count} 点)")
            rec = out
            got = f.readinto(memoryview(rec.view(np.uint8))) // REC.itemsize
    if got != count:
        raise ValueError(f"スピルファイルが途中で切れている: {path}")
    if rec.size >= 2 and not bool(np.all(rec["gidx"][1:] > rec["gidx"][:-1])):
        raise RuntimeError("スピルファイルが格納順で書かれていない: " + str(path))
    return rec

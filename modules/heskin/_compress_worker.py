"""LAZ chunks compressed in a process of its own, batch after batch, while the caller goes on.

lazrs holds the interpreter lock while it compresses, so in the caller's own process nothing
else runs meanwhile. Here a worker process compresses one batch (every chunk of it at once,
on lazrs's threads) while the caller prepares the next. The caller copies each batch's rows
into one of two memory files both processes map, so the worker reads them where they lie;
a thread of the caller's tells the worker which, hands the rows to the caller's reader while
the worker compresses them, and brings the compressed chunks back over a pipe, in order. The
bytes are those that _lazrs.compress_chunks gives in the caller's process.

Pipe messages, little-endian: to the worker first (pdrf, extra bytes, record width, the two
memory files' descriptors) as five uint32, then per batch (memory file 0 or 1, chunks, rows)
as three uint64 and the chunks' row counts as uint64; back per batch (bytes, chunks) as two
uint64, (points, bytes) per chunk as uint64 pairs, and the chunks back to back. A worker that
dies, or an answer that does not add up, ends the batch in CopcError.
"""
from __future__ import annotations

import mmap
import queue
import struct
import threading
from collections.abc import Callable, Sequence
from typing import BinaryIO

import numpy as np

from . import _lazrs, _worker
from ._errors import CopcError

# The worker's program: this module's _serve on its standard input and output.
_SERVE = "import sys; from heskin._compress_worker import _serve; _serve(sys.stdin.buffer, sys.stdout.buffer)"
_START = struct.Struct("<5I")
_BATCH = struct.Struct("<3Q")
_PAIR = struct.Struct("<QQ")

Result = tuple[memoryview, list[tuple[int, int]]]
_DIED = "LAZ 圧縮プロセスが途中で終わった"
_MEMORY_NAME = "heskin-batch"


def start_compressor_ahead() -> None:
    """Starts the next CompressWorker's process now, so that it has loaded when it is made."""
    _worker.start_ahead(_SERVE, _MEMORY_NAME, 2)


class CompressWorker:
    """submit() hands a batch of chunks over; results() gives each finished batch's (chunks
    back to back, (points, bytes) per chunk), in submission order. One batch is compressed
    while the next waits; a third waits in submit() until the first is done. `read` is given
    each batch's rows (n, width) while the worker compresses them, on a thread of its own, and
    has returned before the batch's result is given. close() ends the worker."""

    def __init__(self, pdrf: int, extra_bytes: int, width: int, read: Callable[[np.ndarray], None]) -> None:
        self.width = width
        self.read = read
        self.proc, self.memory = _worker.started(_SERVE, _MEMORY_NAME, 2)
        # Set while a memory file is not in the worker's hands.
        self.free = [threading.Event() for _ in range(2)]
        for event in self.free:
            event.set()
        self.submitted = 0
        try:
            self.proc.stdin.write(_START.pack(pdrf, extra_bytes, width, *self.memory.fds))
        except BaseException:
            _worker.end(self.proc)
            self.memory.close()
            raise
        self.todo: queue.Queue[tuple[int, np.ndarray] | None] = queue.Queue()
        self.done: queue.Queue[Result | BaseException] = queue.Queue()
        self.pending = 0
        self.thread = threading.Thread(target=self._carry, daemon=True)
        self.thread.start()

    def takes(self, rows: int) -> bool:
        """Whether a batch of `rows` fits a memory file under the file-size limit."""
        return _worker.points_fitting(rows, self.width) == max(rows, 1)

    def submit(self, parts: Sequence[np.ndarray]) -> None:
        """parts: uint8 arrays (n, width), each one chunk; copied before this returns."""
        slot = self.submitted % 2
        self.free[slot].wait()
        self.free[slot].clear()
        counts = np.array([len(p) for p in parts], dtype="<u8")
        rows = self._rows(slot, int(counts.sum()))
        at = 0
        for part in parts:
            rows[at:at + len(part)] = part
            at += len(part)
        self.todo.put((slot, counts))
        self.submitted += 1
        self.pending += 1

    def results(self, wait: bool) -> list[Result]:
        """The batches finished so far, oldest first; with wait, every submitted one."""
        out = []
        while self.pending and (wait or not self.done.empty()):
            result = self.done.get()
            self.pending -= 1
            if isinstance(result, CopcError):
                raise result
            if isinstance(result, BaseException):
                raise _worker.ended(self.proc, CopcError(_DIED))
            out.append(result)
        return out

    def close(self) -> None:
        """End the worker once every batch is collected."""
        self._end()
        try:
            if self.proc.wait() != 0:
                raise _worker.ended(self.proc, CopcError(_DIED))
        finally:
            self.proc.ending.close()

    def kill(self) -> None:
        """End the worker at once (a failed write); what it was doing is dropped."""
        self.proc.kill()
        self._end()
        self.proc.wait()
        self.proc.ending.close()

    def _rows(self, slot: int, rows: int) -> np.ndarray:
        """Memory file `slot` as (rows, width) uint8, grown when the batch needs more."""
        view = self.memory.grow(slot, rows * self.width)
        return np.frombuffer(view, dtype=np.uint8, count=rows * self.width).reshape(rows, self.width)

    def _end(self) -> None:
        self.todo.put(None)
        self.thread.join()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self.memory.close()

    def _carry(self) -> None:
        failed: BaseException | None = None
        while (item := self.todo.get()) is not None:
            if failed is None:
                try:
                    self.done.put(self._exchange(*item))
                    continue
                except BaseException as e:  # the worker died: every later batch fails too
                    failed = e
                finally:
                    self.free[item[0]].set()
            self.done.put(failed)
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def _exchange(self, slot: int, counts: np.ndarray) -> Result:
        out, back = self.proc.stdin, self.proc.stdout
        out.write(_BATCH.pack(slot, len(counts), int(counts.sum())))
        out.write(counts.tobytes())
        out.flush()
        rows = self._rows(slot, int(counts.sum()))
        self.read(rows)
        del rows  # the map may be grown once the memory file is free again
        size, chunks = _PAIR.unpack(_worker.read_exact(back, _PAIR.size))
        table = np.frombuffer(_worker.read_exact(back, 16 * chunks), dtype="<u8").reshape(-1, 2)
        if chunks != len(counts) or int(table[:, 1].sum()) != size or not np.array_equal(table[:, 0], counts):
            raise CopcError("LAZ 圧縮プロセスの答えが送ったバッチと合わない")
        return memoryview(_worker.read_exact(back, size)), [(int(n), int(b)) for n, b in table]


def _serve(inp: BinaryIO, out: BinaryIO) -> None:
    pdrf, extra_bytes, width, *files = _START.unpack(_worker.read_exact(inp, _START.size))
    vlr = _lazrs.compression_vlr(pdrf, extra_bytes)
    # Each memory file mapped once, and again only when a batch outgrows its map: a new map
    # would fault its pages in anew for every batch.
    views: list[mmap.mmap | None] = [None] * len(files)
    while header := inp.read(_BATCH.size):
        slot, chunks, rows = _BATCH.unpack(header if len(header) == _BATCH.size
                                           else header + _worker.read_exact(inp, _BATCH.size - len(header)))
        counts = np.frombuffer(_worker.read_exact(inp, 8 * chunks), dtype="<u8").astype(np.int64)
        view = views[slot]
        if view is None or len(view) < rows * width:
            if view is not None:
                view.close()
            view = views[slot] = mmap.mmap(files[slot], max(rows * width, 1), prot=mmap.PROT_READ)
        data, table = _compress_mapped(vlr, view, counts, width)
        data = data[:sum(size for _, size in table)]  # the chunks, without lazrs's chunk table
        out.write(_PAIR.pack(len(data), len(table)))
        out.write(np.asarray(table, dtype="<u8").reshape(-1, 2).tobytes())
        out.write(data)
        out.flush()


def _compress_mapped(vlr, view: mmap.mmap, counts: np.ndarray, width: int) -> Result:
    """The chunks of counts' rows, back to back in view: no array over view outlives the call."""
    rows = int(counts.sum())
    records = np.frombuffer(view, dtype=np.uint8, count=rows * width).reshape(rows, width)
    return _lazrs.compress_chunks(vlr, np.split(records, np.cumsum(counts)[:-1]) if len(counts) else [])

"""LAZ chunks compressed in a process of its own, batch after batch, while the caller goes on.

lazrs holds the interpreter lock while it compresses, so in the caller's own process nothing
else runs meanwhile. Here a worker process compresses one batch (every chunk of it at once,
on lazrs's threads) while the caller prepares the next; a thread of the caller's hands the
batches over a pipe and brings the results back, in order, with the batch's record
statistics, gathered there too. The bytes are those that _lazrs.compress_chunks gives in the
caller's process.

Pipe messages, little-endian: to the worker first (pdrf, extra bytes, record width) as three
uint32, then per batch (chunks, rows) as two uint64, the chunks' row counts as uint64 and the
rows; back per batch (bytes, chunks) as two uint64, (points, bytes) per chunk as uint64 pairs,
the packed RecordStats and the chunks back to back. A worker that dies, or an answer that does not add up, ends the
batch in CopcError.
"""
from __future__ import annotations

import os
import queue
import struct
import subprocess
import sys
import threading
from collections.abc import Sequence
from typing import BinaryIO

import numpy as np

from . import _lazrs
from ._errors import CopcError
from ._record_stats import PACKED, RecordStats

_START = struct.Struct("<III")
_PAIR = struct.Struct("<QQ")


class CompressWorker:
    """submit() hands a batch of chunks over; results() gives each finished batch's (chunks
    back to back, (points, bytes) per chunk, RecordStats), in submission order. At most one batch waits
    while another is compressed; close() ends the worker."""

    def __init__(self, pdrf: int, extra_bytes: int, width: int) -> None:
        package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        path = os.pathsep.join(p for p in (package_parent, os.environ.get("PYTHONPATH", "")) if p)
        self.proc = subprocess.Popen([sys.executable, "-m", "heskin._compress_worker"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env={**os.environ, "PYTHONPATH": path})
        self.width = width
        self.todo: queue.Queue[list[np.ndarray] | None] = queue.Queue(maxsize=1)
        self.done: queue.Queue[tuple[memoryview, list[tuple[int, int]], RecordStats] | BaseException] = queue.Queue()
        self.pending = 0
        self.proc.stdin.write(_START.pack(pdrf, extra_bytes, width))
        self.thread = threading.Thread(target=self._carry, daemon=True)
        self.thread.start()

    def submit(self, parts: Sequence[np.ndarray]) -> None:
        """parts: uint8 arrays (n, width), C order, each one chunk."""
        self.todo.put(list(parts))
        self.pending += 1

    def results(self, wait: bool) -> list[tuple[memoryview, list[tuple[int, int]], RecordStats]]:
        """The batches finished so far, oldest first; with wait, every submitted one."""
        out = []
        while self.pending and (wait or not self.done.empty()):
            result = self.done.get()
            self.pending -= 1
            if isinstance(result, BaseException):
                raise CopcError(f"圧縮プロセスが失敗した: {result}")
            out.append(result)
        return out

    def close(self) -> None:
        """End the worker once every batch is collected."""
        self._end()
        if self.proc.wait() != 0:
            raise CopcError(f"圧縮プロセスが終了コード {self.proc.returncode} で終わった")

    def kill(self) -> None:
        """End the worker at once (a failed write); what it was doing is dropped."""
        self.proc.kill()
        self._end()
        self.proc.wait()

    def _end(self) -> None:
        self.todo.put(None)
        self.thread.join()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def _carry(self) -> None:
        failed: BaseException | None = None
        while (parts := self.todo.get()) is not None:
            if failed is None:
                try:
                    self.done.put(self._exchange(parts))
                    continue
                except BaseException as e:  # the worker died: every later batch fails too
                    failed = e
            self.done.put(failed)
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def _exchange(self, parts: list[np.ndarray]) -> tuple[memoryview, list[tuple[int, int]], RecordStats]:
        counts = np.array([len(p) for p in parts], dtype="<u8")
        out, back = self.proc.stdin, self.proc.stdout
        out.write(_PAIR.pack(len(parts), int(counts.sum())))
        out.write(counts.tobytes())
        for part in parts:
            out.write(memoryview(np.ascontiguousarray(part)).cast("B"))
        out.flush()
        del parts
        size, chunks = _PAIR.unpack(_read_exact(back, _PAIR.size))
        table = np.frombuffer(_read_exact(back, 16 * chunks), dtype="<u8").reshape(-1, 2)
        stats = RecordStats.unpack(_read_exact(back, PACKED.size), int(counts.sum()))
        if chunks != len(counts) or int(table[:, 1].sum()) != size or not np.array_equal(table[:, 0], counts):
            raise CopcError("圧縮プロセスの答えが合わない")
        return memoryview(_read_exact(back, size)), [(int(n), int(b)) for n, b in table], stats


def _read_exact(stream: BinaryIO, size: int) -> bytes:
    data = bytearray(size)
    view, at = memoryview(data), 0
    while at < size:
        got = stream.readinto(view[at:])
        if not got:
            raise EOFError("圧縮プロセスの出力が途中で切れた")
        at += got
    return bytes(data) if size < 1 << 16 else data


def _serve(inp: BinaryIO, out: BinaryIO) -> None:
    pdrf, extra_bytes, width = _START.unpack(_read_exact(inp, _START.size))
    vlr = _lazrs.compression_vlr(pdrf, extra_bytes)
    while header := inp.read(_PAIR.size):
        chunks, rows = _PAIR.unpack(_read_exact_rest(inp, header, _PAIR.size))
        counts = np.frombuffer(_read_exact(inp, 8 * chunks), dtype="<u8").astype(np.int64)
        records = np.frombuffer(_read_exact(inp, rows * width), dtype=np.uint8).reshape(rows, width)
        data, table = _lazrs.compress_chunks(vlr, np.split(records, np.cumsum(counts)[:-1]) if chunks else [])
        stats = RecordStats()
        stats.add(records)
        del records
        data = data[:sum(size for _, size in table)]  # the chunks, without lazrs's chunk table
        out.write(_PAIR.pack(len(data), len(table)))
        out.write(np.asarray(table, dtype="<u8").reshape(-1, 2).tobytes())
        out.write(stats.pack())
        out.write(data)
        out.flush()


def _read_exact_rest(stream: BinaryIO, start: bytes, size: int) -> bytes:
    return start if len(start) == size else start + _read_exact(stream, size - len(start))


if __name__ == "__main__":
    _serve(sys.stdin.buffer, sys.stdout.buffer)

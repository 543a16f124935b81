"""An E57 scan written by a process of its own, one block behind the caller.

libe57 holds the interpreter lock while it encodes and checksums a block, which takes longer
than decoding and editing one, so in the export's own process nothing would overlap it. Here
a worker process holds the scan (pointstages' ScanWriter) and writes blocks the caller fills
in one of two memory files both processes map; the caller fills one while the worker writes
the other.

Pipe messages, little-endian: to the worker (memory file 0, memory file 1, block, intensity,
colours, widening, path length) as seven uint64 and the path's bytes, then per
block (memory file, points) as two uint64 and the block's coordinate bounds as six doubles
(x, y, z lowest, then highest), and at the end (2, 0) and six zero doubles; from the worker
one byte per memory file handed back, (2) once the scan is closed, or (3) followed by the
length of the writer's message as one uint64 and the message (UTF-8).
"""
from __future__ import annotations

import mmap
import os
import struct
from typing import Any, BinaryIO

import numpy as np

import heskin

# The worker's program: this module's _serve on its standard input and output.
_SERVE = "import sys; from dastrel._scan_process import _serve; _serve(sys.stdin.buffer, sys.stdout.buffer)"
_START = struct.Struct("<7Q")
_BLOCK = struct.Struct("<QQ6d")
_LENGTH = struct.Struct("<Q")
_END, _FAILED = 2, 3
# A failure's message, worded so that it reads as a failed write of the output.
_WRITE_FAILED = "Unable to write: {}"


class ScanProcessError(ValueError):
    """The worker's writer failed; the message is the writer's own."""


class ScanProcess:
    """pointstages' ScanWriter(path, intensity, colours, widening, block) in a worker process,
    into the file the caller made at path (its temporary): block() gives the buffers of a free
    block to fill, write() hands them over."""

    def __init__(self, path: str, intensity: bool, colours: bool, widening: int, block: int) -> None:
        block = max(1, block)
        layout = _Layout(intensity, colours, block)
        self._memory = heskin.MemoryFiles("dastrel-scan", 2, layout.bytes)
        self._proc = None
        try:
            self._buffers = [layout.buffers(m) for m in self._memory.maps]
            self._free = [0, 1]
            self._proc = heskin.start_worker(_SERVE, pass_fds=self._memory.fds)
            name = os.fsencode(path)
            self._send(_START.pack(*self._memory.fds, block, intensity, colours, widening, len(name)) + name)
        except BaseException:
            self.abandon()
            raise

    def block(self) -> tuple[int, dict[str, np.ndarray]]:
        """(slot, buffers by field) of a block the worker is through with, waited for when both
        are with it; the buffers hold `block` points."""
        if not self._free:
            self._free.append(self._answer())
        slot = self._free.pop()
        return slot, self._buffers[slot]

    def write(self, slot: int, points: int, lo: np.ndarray, hi: np.ndarray) -> None:
        """Hand over the first `points` points of block `slot`, coordinates within lo..hi."""
        self._send(_BLOCK.pack(slot, points, *(float(v) for v in lo), *(float(v) for v in hi)))

    def close(self) -> None:
        """Write what was handed over, finish the scan and the file, and end the worker."""
        self._send(_BLOCK.pack(_END, 0, *([0.0] * 6)))
        while self._answer() != _END:
            pass
        self.abandon()

    def abandon(self) -> None:
        """End the worker where it stands; the caller removes the file."""
        heskin.end_worker(self._proc)
        self._proc = None
        self._buffers = []
        self._memory.close()  # a block's buffers still held elsewhere keep their map until they go

    def _send(self, message: bytes) -> None:
        try:
            self._proc.stdin.write(message)
            self._proc.stdin.flush()
            return
        except BrokenPipeError:
            pass
        while True:
            self._answer()  # the worker is through: its failure (or its end) says why

    def _answer(self) -> int:
        """The worker's next answer: a slot handed back or the end; its failure raised."""
        code = self._heard(1)[0]
        if code == _FAILED:
            length = _LENGTH.unpack(self._heard(_LENGTH.size))[0]
            raise ScanProcessError(self._heard(length).decode("utf-8", "replace"))
        return code

    def _heard(self, size: int) -> bytes:
        """`size` bytes from the worker; a worker that ended first is a failed write, or the
        memory it died of."""
        try:
            return _read_exact(self._proc.stdout, size)
        except ScanProcessError as e:
            raise heskin.worker_ended(self._proc, e) from None


def point_bytes(intensity: bool, colours: bool) -> int:
    """What one point takes of a block's memory file."""
    from pointstages.writers.e57 import block_fields

    return sum(dtype.itemsize for _, dtype in block_fields(intensity, colours))


class _Layout:
    """Where each field's buffer lies in a memory file: the fields one after another."""

    def __init__(self, intensity: bool, colours: bool, block: int) -> None:
        from pointstages.writers.e57 import block_fields

        self.fields = block_fields(intensity, colours)
        self.block = block
        self.bytes = point_bytes(intensity, colours) * block

    def buffers(self, memory: Any) -> dict[str, np.ndarray]:
        at, out = 0, {}
        for name, dtype in self.fields:
            out[name] = np.frombuffer(memory, dtype=dtype, count=self.block, offset=at)
            at += dtype.itemsize * self.block
        return out


def _read_exact(stream: BinaryIO, size: int) -> bytes:
    try:
        return heskin.read_exact(stream, size)
    except EOFError:
        raise ScanProcessError(_WRITE_FAILED.format("the writing process ended")) from None


def _serve(inp: BinaryIO, out: BinaryIO) -> None:
    import safe_files
    from pointstages.writers.e57 import ScanWriter

    *files, block, intensity, colours, widening, name_length = _START.unpack(_read_exact(inp, _START.size))
    name = _read_exact(inp, name_length)
    try:
        layout = _Layout(bool(intensity), bool(colours), block)
        blocks = [layout.buffers(mmap.mmap(fd, layout.bytes)) for fd in files]
        # libe57 is given the file the caller made, by its descriptor's name: a path it decoded
        # or encoded otherwise than the caller would be another file, and the caller's would
        # go into place empty.
        with safe_files.open_regular(name) as written:
            scan = ScanWriter(f"/proc/self/fd/{written.fileno()}", bool(intensity), bool(colours), widening, block)
            while True:
                slot, points, *bounds = _BLOCK.unpack(_read_exact(inp, _BLOCK.size))
                if slot == _END:
                    break
                scan.write_block(blocks[slot], points, np.array(bounds[:3]), np.array(bounds[3:]))
                # What is written goes to disk while the next block is encoded, rather than all
                # in the sync that ends the export.
                os.posix_fadvise(written.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
                out.write(bytes([slot]))
                out.flush()
        scan.close()
    except Exception as e:
        # The system's words without the path, which the caller names as the user knows it.
        reason = e.strerror if isinstance(e, OSError) and e.strerror else heskin.first_line(e)
        message = _WRITE_FAILED.format(reason).encode("utf-8")
        out.write(bytes([_FAILED]) + _LENGTH.pack(len(message)) + message)
    else:
        out.write(bytes([_END]))
    out.flush()

"""An input's point records read in a process of its own, one chunk ahead of their use.

lazrs holds the interpreter lock while it decodes, so the split could not cut one chunk into
tiles while the next was decoded. Here a worker process reads the file with laspy (LAZ on
lazrs's threads) and puts each chunk's records, as the file stores them, into one of two
memory files both processes map; the caller cuts one while the worker fills the other.

Pipe messages, little-endian: to the worker the chunk size, the two memory files'
descriptors and the path's length as four uint64, then the path (UTF-8), then one byte per
memory file handed back; from the worker per chunk (memory file, points) as two uint64, an
end of (2, 0), or a failure of (3, length) followed by the reader's message (UTF-8).
"""
from __future__ import annotations

import mmap
import os
import struct
from collections.abc import Iterator
from typing import BinaryIO

import numpy as np

# The worker's program: this module's _serve on its standard input and output.
_SERVE = "import sys; from brandel._input_chunks import _serve; _serve(sys.stdin.buffer, sys.stdout.buffer)"
_START = struct.Struct("<4Q")
_CHUNK = struct.Struct("<QQ")
_END, _FAILED = 2, 3


class ChunkReaderError(ValueError):
    """The worker's reader failed; the message is the reader's own."""


def chunks_of(path: str, chunk: int, width: int) -> Iterator[np.ndarray]:
    """The records of the LAS or LAZ file at path, `chunk` points at a time, as uint8 arrays
    (n, width) that stay valid until the next one is asked for."""
    from heskin import _lazrs_process

    files = [os.memfd_create("brandel-chunk", os.MFD_CLOEXEC) for _ in range(2)]
    maps = []
    proc = None
    try:
        for fd in files:
            os.ftruncate(fd, max(chunk * width, 1))
            maps.append(mmap.mmap(fd, max(chunk * width, 1)))
        proc = _lazrs_process.start(_SERVE, pass_fds=files)
        name = os.fsencode(path)
        proc.stdin.write(_START.pack(chunk, files[0], files[1], len(name)) + name + bytes([0, 1]))
        proc.stdin.flush()
        while True:
            slot, points = _CHUNK.unpack(_read_exact(proc.stdout, _CHUNK.size))
            if slot == _END:
                return
            if slot == _FAILED:
                raise ChunkReaderError(_read_exact(proc.stdout, points).decode("utf-8", "replace"))
            rows = np.frombuffer(maps[slot], dtype=np.uint8, count=points * width).reshape(points, width)
            yield rows
            del rows
            try:
                proc.stdin.write(bytes([slot]))
                proc.stdin.flush()
            except BrokenPipeError:
                pass  # the worker is through: its end (or failure) is still to be read
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
            for stream in (proc.stdin, proc.stdout):
                try:
                    stream.close()
                except OSError:
                    pass  # a hand-back the worker no longer reads
        maps.clear()  # a chunk still held elsewhere keeps its map until it goes
        for fd in files:
            os.close(fd)


def _read_exact(stream: BinaryIO, size: int) -> bytes:
    data = stream.read(size)
    if len(data) != size:
        raise ChunkReaderError("読み取りプロセスが途中で終わった")
    return data


def _serve(inp: BinaryIO, out: BinaryIO) -> None:
    import laspy

    from ._tiles import _read_backend

    chunk, *files, length = _START.unpack(_read_exact(inp, _START.size))
    path = os.fsdecode(_read_exact(inp, length))
    maps = [mmap.mmap(fd, 0) for fd in files]
    try:
        with laspy.open(path, laz_backend=_read_backend()) as reader:
            for points in reader.chunk_iterator(chunk):
                slot = _read_exact(inp, 1)[0]
                data = np.ascontiguousarray(points.array).view(np.uint8).ravel()
                np.frombuffer(maps[slot], dtype=np.uint8, count=len(data))[:] = data
                out.write(_CHUNK.pack(slot, len(points)))
                out.flush()
    except Exception as e:
        message = (str(e).strip().splitlines() or [type(e).__name__])[0].encode("utf-8")
        out.write(_CHUNK.pack(_FAILED, len(message)) + message)
    else:
        out.write(_CHUNK.pack(_END, 0))
    out.flush()

"""A LAS or LAZ file's point records read in a process of its own, one chunk ahead of their use.

lazrs holds the interpreter lock while it decodes, so nothing the caller does with one chunk
(the import's split into tiles, an export's edits and writing) could go on while the next was
decoded. Here a worker process decodes the points (LAZ on lazrs's threads, LAS as they are
stored) straight into one of two memory files both processes map; the caller works on one
while the worker fills the other. The worker needs no laspy: the caller
passes what the header says (points, record length, where they start, the LAZ record). A
caller that reads only some fields may name the LAZ layers to decode (lazrs's
SELECTIVE_DECOMPRESS_ bits; formats 6 and above); the fields of the others are left 0.

Pipe messages, little-endian: to the worker (chunk, memory file 0, memory file 1, points,
record length, offset to the points, compressed, layers, LAZ record length, path length) as
ten uint64, the LAZ record, the path (file-system encoding), then one byte per memory file
handed back; from the worker per chunk (memory file, points) as two uint64, an end of (2, 0),
or a failure of (3, length) followed by the reader's message (UTF-8).
"""
from __future__ import annotations

import mmap
import os
import struct
from collections.abc import Iterator
from typing import Any, BinaryIO

import numpy as np

from . import _worker
from ._errors import CopcError
from ._laz_record import laz_record

# The worker's program: this module's _serve on its standard input and output.
_SERVE = "import sys; from heskin._input_chunks import _serve; _serve(sys.stdin.buffer, sys.stdout.buffer)"
_START = struct.Struct("<10Q")
_CHUNK = struct.Struct("<QQ")
# lazrs's SELECTIVE_DECOMPRESS_ALL.
ALL_LAYERS: int = 0xFFFFFFFF
_END, _FAILED = 2, 3
_MEMORY_NAME = "heskin-chunk"


def start_chunk_reader_ahead() -> None:
    """Starts the next chunks_of's reading process now, so that it has loaded when it is asked."""
    _worker.start_ahead(_SERVE, _MEMORY_NAME, 2)


class ChunkReaderError(ValueError):
    """The worker's reader failed; the message is the reader's own."""


def chunks_of(path: str, header: Any, chunk: int, layers: int = ALL_LAYERS) -> Iterator[np.ndarray]:
    """The records of the LAS or LAZ file at path (its laspy header), `chunk` points at a time
    at most, as uint8 arrays (n, record length) that stay valid until the next one is asked for; of a
    LAZ file only `layers` decoded."""
    width = header.point_format.size
    # The memory files hold a chunk: no more points than the file has, nor than the limit takes.
    chunk = _worker.points_fitting(min(chunk, header.point_count), width)
    laz = _laz_of(header) if header.are_points_compressed else b""
    proc, memory = _worker.started(_SERVE, _MEMORY_NAME, 2, chunk * width)
    try:
        name = os.fsencode(path)
        proc.stdin.write(_START.pack(chunk, *memory.fds, header.point_count, width,
                                     header.offset_to_point_data, bool(laz), layers, len(laz), len(name))
                         + laz + name + bytes([0, 1]))
        proc.stdin.flush()
        while True:
            slot, points = _CHUNK.unpack(_worker.read_exact(proc.stdout, _CHUNK.size))
            if slot == _END:
                return
            if slot == _FAILED:
                raise ChunkReaderError(_worker.read_exact(proc.stdout, points).decode("utf-8", "replace"))
            rows = np.frombuffer(memory.maps[slot], dtype=np.uint8, count=points * width).reshape(points, width)
            yield rows
            del rows
            try:
                proc.stdin.write(bytes([slot]))
                proc.stdin.flush()
            except BrokenPipeError:
                pass  # the worker is through: its end (or failure) is still to be read
    except (EOFError, BrokenPipeError):  # the worker died (killed, out of memory)
        died = ChunkReaderError(f"「{os.path.basename(path)}」を読み取るプロセスが途中で終わりました")
        raise _worker.ended(proc, died, path) from None
    finally:
        _worker.end(proc)
        memory.close()


def _laz_of(header: Any) -> bytes:
    """The payload of the LAZ record among a laspy header's VLRs, found as every reader finds it."""
    found = laz_record((vlr.user_id.encode(), vlr.record_id, vlr) for vlr in header.vlrs)
    if found is None:
        raise CopcError("laszip VLR が無い")
    return bytes(found.record_data_bytes())


def _serve(inp: BinaryIO, out: BinaryIO) -> None:
    import lazrs
    import safe_files

    chunk, *files, count, width, offset, compressed, layers, laz_length, name_length = _START.unpack(
        _worker.read_exact(inp, _START.size))
    laz = _worker.read_exact(inp, laz_length)
    path = os.fsdecode(_worker.read_exact(inp, name_length))
    maps = [mmap.mmap(fd, 0) for fd in files]
    try:
        with safe_files.open_regular(path) as f:
            f.seek(offset)
            decoder = lazrs.ParLasZipDecompressor(f, laz, lazrs.DecompressionSelection(layers)) if compressed else None
            done = 0
            while done < count:
                points = min(chunk, count - done)
                slot = _worker.read_exact(inp, 1)[0]
                with memoryview(maps[slot]) as whole, whole[:points * width] as view:
                    if decoder is not None:
                        decoder.decompress_many(view)
                    elif f.readinto(view) != len(view):
                        raise ValueError(f"the file ends before its {count} points")
                out.write(_CHUNK.pack(slot, points))
                out.flush()
                done += points
    except Exception as e:
        message = _worker.first_line(e).encode("utf-8")
        out.write(_CHUNK.pack(_FAILED, len(message)) + message)
    else:
        out.write(_CHUNK.pack(_END, 0))
    out.flush()

"""What a LAZ chunk states about itself, held against the chunk's real byte count before a
decoder sees it: every route that decodes LAZ or COPC points asks here first.

The decoders size their buffers by what a chunk states: lazrs and laz-perf read a layered
chunk's layer sizes and allocate each layer before they find that the chunk cannot hold it, so
one changed byte costs gigabytes. The byte count comes from where the chunk is listed (a COPC
node's entry in the hierarchy, a LAZ file's chunk table), the point count too; the layout of
the chunk from its LAZ record, as the decoder lays it out (_laz_record.py).

Every chunk holds its first point raw. A layered chunk then holds its point count (uint32),
one uint32 byte size per layer of every item, then the layers; a point-wise chunk goes on with
the coded points alone.
"""
from __future__ import annotations

import enum
import struct
from dataclasses import dataclass

_U32 = struct.Struct("<I")
# Points one compressed byte can hold at most. A run of identical points, the densest a LAZ
# coder writes, takes about 500 a byte in a layered chunk and 700 in a point-wise one; a
# count beyond this is a lie, refused before anything is sized by it.
MAX_POINTS_PER_BYTE: int = 4096


@dataclass(frozen=True)
class ChunkShape:
    """The chunks a LAZ record describes: layered or point-wise, its items as (type, size,
    version), the bytes of the raw first point, and the layer sizes each chunk states (0 for
    point-wise chunks)."""

    layered: bool
    items: tuple[tuple[int, int, int], ...]
    raw_len: int
    layers: int

    @property
    def head_len(self) -> int:
        """Bytes every chunk of points starts with: its raw first point, and in a layered
        chunk its count and layer sizes."""
        return self.raw_len + (_U32.size * (1 + self.layers) if self.layered else 0)


class ChunkFault(enum.Enum):
    SHORT = "the chunk cannot hold its first point (and, layered, its count and layer sizes)"
    COUNT = "the chunk states another point count than where it is listed"
    LAYERS = "the chunk's layers run past its end"
    DENSE = "more points than the chunk's bytes can hold"


def chunk_fault(head: bytes | memoryview, size: int, count: int, shape: ChunkShape) -> tuple[ChunkFault, int] | None:
    """What is wrong with a chunk of `size` bytes listed with `count` points, judged from its
    first bytes `head` (at least shape.head_len of them, or all of a shorter chunk), with the
    chunk's own figure for it (its point count for COUNT, its layers' bytes for LAYERS, else 0);
    None for a chunk a decoder can be given. A chunk without points is never read."""
    if count == 0:
        return None
    if size < shape.head_len or len(head) < shape.head_len:
        return ChunkFault.SHORT, 0
    if shape.layered:
        stated = _U32.unpack_from(head, shape.raw_len)[0]
        if stated != count:
            return ChunkFault.COUNT, stated
        layers = sum(struct.unpack_from(f"<{shape.layers}I", head, shape.raw_len + _U32.size))
        if shape.head_len + layers > size:
            return ChunkFault.LAYERS, layers
    if count > size * MAX_POINTS_PER_BYTE:
        return ChunkFault.DENSE, 0
    return None

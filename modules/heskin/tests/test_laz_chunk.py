"""The chunk check every decoding route asks first: real chunks of every point format, as
lazrs writes them, pass; each figure a chunk states about itself, changed, is named."""
from __future__ import annotations

import struct
from collections.abc import Callable

import pytest

import heskin
from heskin import ChunkFault

from .laz_record_cases import POINT_SIZE, real_chunk

POINTS = 100
LAYERED = range(6, 11)


def one_chunk(fmt: int, extra: int) -> tuple[bytes, heskin.ChunkShape]:
    """One chunk of POINTS random records of `fmt` as lazrs compresses it, and its shape."""
    record, chunk = real_chunk(fmt, extra, POINTS)
    return chunk, heskin.chunk_shape(record)


@pytest.mark.parametrize("extra", [0, 3])
@pytest.mark.parametrize("fmt", range(11))
def test_sound_chunks_of_every_format_pass(fmt: int, extra: int) -> None:
    chunk, shape = one_chunk(fmt, extra)
    assert shape.raw_len == POINT_SIZE[fmt] + extra
    assert heskin.chunk_fault(chunk, len(chunk), POINTS, shape) is None
    if fmt in LAYERED:
        # The layers counted here are the ones lazrs writes: together they fill the chunk exactly.
        stated = struct.unpack_from(f"<{shape.layers}I", chunk, shape.raw_len + 4)
        assert shape.head_len + sum(stated) == len(chunk)
    else:
        assert shape.layers == 0 and shape.head_len == shape.raw_len


def _word(index: int, change: Callable[[int], int]) -> Callable[[bytearray, heskin.ChunkShape], None]:
    """Change uint32 number `index` past the raw first point: 0 is the count, then the layer sizes."""

    def mutate(chunk: bytearray, shape: heskin.ChunkShape) -> None:
        at = shape.raw_len + 4 * index
        struct.pack_into("<I", chunk, at, change(struct.unpack_from("<I", chunk, at)[0]))

    return mutate


def _high_byte_of_z_layer(chunk: bytearray, shape: heskin.ChunkShape) -> None:
    """The damage the review found: XOR 0x5A on the high byte of the Z layer's size (word 2)."""
    chunk[shape.raw_len + 4 * 2 + 3] ^= 0x5A


# (id, point format, damage, count the chunk is listed with (None: its own), bytes it is listed
# with from its own (None: all of them), fault)
CASES = [
    ("z-layer-high-byte", 7, _high_byte_of_z_layer, None, None, ChunkFault.LAYERS),
    ("last-layer-one-too-long", 8, _word(11, lambda v: v + 1), None, None, ChunkFault.LAYERS),
    ("layer-4-gib", 6, _word(1, lambda v: 2**32 - 1), None, None, ChunkFault.LAYERS),
    ("listed-one-byte-short", 6, None, None, lambda n: n - 1, ChunkFault.LAYERS),
    ("count-in-chunk-changed", 6, _word(0, lambda v: 7), None, None, ChunkFault.COUNT),
    ("listed-with-another-count", 7, None, POINTS + 1, None, ChunkFault.COUNT),
    ("both-counts-huge", 6, _word(0, lambda v: 2**31 - 1), 2**31 - 1, None, ChunkFault.DENSE),
    ("layered-too-short-for-its-sizes", 6, None, None, lambda n: 30 + 4 + 4 * 9 - 1, ChunkFault.SHORT),
    ("pointwise-too-short-for-a-point", 1, None, None, lambda n: 27, ChunkFault.SHORT),
    ("pointwise-count-huge", 3, None, 2**40, None, ChunkFault.DENSE),
]


@pytest.mark.parametrize("fmt, damage, count, size, fault", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_what_a_chunk_states_beyond_its_bytes_is_named(fmt: int, damage: Callable | None, count: int | None,
                                                       size: Callable[[int], int] | None, fault: ChunkFault) -> None:
    chunk, shape = one_chunk(fmt, 0)
    changed = bytearray(chunk)
    if damage is not None:
        damage(changed, shape)
    listed = len(chunk) if size is None else size(len(chunk))
    found = heskin.chunk_fault(bytes(changed[:listed]), listed, POINTS if count is None else count, shape)
    assert found is not None and found[0] is fault


def test_the_chunks_own_figure_comes_with_its_fault() -> None:
    chunk, shape = one_chunk(7, 0)
    changed = bytearray(chunk)
    _high_byte_of_z_layer(changed, shape)
    stated = sum(struct.unpack_from(f"<{shape.layers}I", changed, shape.raw_len + 4))
    assert heskin.chunk_fault(bytes(changed), len(chunk), POINTS, shape) == (ChunkFault.LAYERS, stated)
    assert heskin.chunk_fault(chunk, len(chunk), POINTS + 1, shape) == (ChunkFault.COUNT, POINTS)


def test_a_chunk_without_points_is_never_read() -> None:
    _, shape = one_chunk(6, 0)
    assert heskin.chunk_fault(b"", 0, 0, shape) is None


@pytest.mark.parametrize("payload", [
    b"\x03\x00" + bytes(20),
    b"\x03\x00" + bytes(30) + b"\x02\x00" + struct.pack("<3H", 10, 30, 3),
    b"\x03\x00" + bytes(30) + b"\x02\x00" + struct.pack("<3H", 10, 30, 3) + struct.pack("<3H", 6, 20, 2),
], ids=["short", "items-cut", "point10-in-layers"])
def test_a_laz_vlr_that_describes_no_chunk_is_refused(payload: bytes) -> None:
    with pytest.raises(heskin.CopcError) as err:
        heskin.chunk_shape(payload)
    assert err.value.args == ("LAZ 圧縮の情報（laszip VLR）を読めません",)

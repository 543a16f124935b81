"""E57 files as their logical bytes: pages of 1020 data bytes, each followed by the CRC-32C of
those bytes (big-endian), so a test can change a file and keep its checksums sound."""
from __future__ import annotations

import struct

PAGE, DATA = 1024, 1020


def _table() -> list[int]:
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    return table


_CRC32C = _table()


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for b in data:
        crc = _CRC32C[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def logical(data: bytes) -> bytearray:
    """The file's bytes without the page checksums."""
    return bytearray(b"".join(data[i: i + DATA] for i in range(0, len(data), PAGE)))


def physical(data: bytes) -> bytes:
    """Logical bytes back into checksummed pages."""
    pages = [bytes(data[i: i + DATA]) for i in range(0, len(data), DATA)]
    return b"".join(p + struct.pack(">I", crc32c(p)) for p in pages)


def xml_span(data: bytes) -> tuple[int, int]:
    """(logical offset, length) of the XML section of a file's logical bytes."""
    xml_physical, xml_length = struct.unpack_from("<QQ", data, 24)
    return xml_physical // PAGE * DATA + xml_physical % PAGE, xml_length


def with_xml(data: bytes, old: bytes, new: bytes) -> bytes:
    """The E57 file with `old` replaced by `new` in its XML, the XML length and checksums mended."""
    body = logical(data)
    at = body.index(old)
    body[at: at + len(old)] = new
    del body[len(body) - (len(new) - len(old)):]  # the XML ends in the last page's padding
    struct.pack_into("<Q", body, 32, xml_span(data)[1] + len(new) - len(old))
    return physical(body)

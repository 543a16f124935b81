"""Streaming COPC writer: one LAZ chunk per node, one hierarchy page in one EVLR."""
from __future__ import annotations

import os
import struct
from collections.abc import Sequence
from typing import Any

import numpy as np
import safe_files

from . import _lazrs
from ._constants import (
    COPC_HIER_RECORD_ID,
    EVLR_HDR,
    EVLR_HEADER_LAYOUT,
    HIER_ENTRY_LAYOUT,
    LAS_HEADER_SIZE_14,
    LASZIP_VLR_RECORD_ID,
    OFF_CLASSIFICATION,
    OFF_GPSTIME,
    OFF_RETURN_FLAGS,
    OFF_X,
    STD_LEN,
    VLR_HDR,
    VLR_HEADER_LAYOUT,
)
from ._errors import CopcError

UINT32_MAX: int = 4294967295
# Rows whose statistics are taken at once: few enough for their bytes to stay in the cache
# through the several passes over them.
_STATISTICS_ROWS: int = 1 << 15
# Where the COPC info payload (the first VLR's data) lies in the file.
_COPC_INFO_AT: int = LAS_HEADER_SIZE_14 + VLR_HDR

Key = tuple[int, int, int, int]


class CopcWriter:
    """Write a COPC file in one pass: construct, add_node per octree node (add_nodes for several
    at once), finish once. With background, add_nodes hands its chunks to a worker process and
    returns at once; they reach the file, in call order, when a later call or finish collects
    them. The file is the same byte for byte either way."""

    def __init__(self, path: str | os.PathLike[str], layout: dict[str, Any], background: bool = False) -> None:
        self.layout = layout
        self.plen: int = layout["point_len"]
        self.pdrf: int = layout["pdrf"]
        self.path = path
        self.f = open(path, "w+b")
        self.vlr = _lazrs.compression_vlr(self.pdrf, self.plen - STD_LEN[self.pdrf])
        if not self.vlr.uses_variable_size_chunks():
            raise CopcError("可変長チャンクの LazVlr を作れなかった")
        laz_data = bytes(self.vlr.record_data())
        blob = bytearray()
        for v in layout["vlrs"]:
            data = laz_data if v["record_id"] == LASZIP_VLR_RECORD_ID else v["data"]
            blob += VLR_HEADER_LAYOUT.pack(0, v["user_id"].encode("utf-8"), v["record_id"], len(data), v["desc"])
            blob += data
        self.vlr_blob = bytes(blob)
        self.offset_to_point: int = LAS_HEADER_SIZE_14 + len(self.vlr_blob)
        self.f.write(bytes(LAS_HEADER_SIZE_14))
        self.f.write(self.vlr_blob)
        self.comp = _lazrs.Compressor(self.f, self.vlr)
        if self.f.tell() == self.offset_to_point:
            self.comp.reserve_offset_to_chunk_table()
        self.entries: list[tuple[Key, int, int, int]] = []
        # (points, bytes) per chunk, in file order: the writer, not lazrs, keeps the LAZ chunk
        # table, so chunks compressed elsewhere (add_nodes) can sit between add_node's.
        self.chunk_table: list[tuple[int, int]] = []
        self.total: int = 0
        self.counts = np.zeros(256, dtype=np.int64)
        self.by_return = np.zeros(16, dtype=np.int64)
        self.mins = np.full(3, np.inf, dtype=np.float64)
        self.maxs = np.full(3, -np.inf, dtype=np.float64)
        self.gps_min: float = float("inf")
        self.gps_max: float = float("-inf")
        # Batches in the worker: per batch, its keys and each node's point count (0: empty).
        self.queued: list[tuple[Sequence[Key], list[int]]] = []
        self.worker = None
        if background:
            from ._compress_worker import CompressWorker

            # Each batch's statistics are taken from its rows while the worker compresses them.
            self.worker = CompressWorker(self.pdrf, self.plen - STD_LEN[self.pdrf], self.plen,
                                         read=self._add_statistics)

    def add_node(self, key: Key, records: Any) -> None:
        """Compress one node's records (n, point_len) uint8 as one chunk; n = 0 is an empty node."""
        self._collect(wait=True)
        if len(records) == 0:
            self.entries.append((key, 0, 0, 0))
            return
        rec = self._checked(records)
        start = self.f.tell()
        self.comp.compress_many(rec)
        self.comp.finish_current_chunk()
        self._add_entry(key, start, self.f.tell() - start, len(rec))
        self._add_statistics(rec)

    def add_nodes(self, keys: Sequence[Key], records_list: Sequence[Any]) -> None:
        """add_node for each (key, records) in order, the chunks compressed in parallel on lazrs's
        threads; the file is the same byte for byte. Every array is checked before any is written."""
        if len(keys) != len(records_list):
            raise CopcError(f"キーとレコードの数が違う: keys={len(keys)} records={len(records_list)}")
        recs = [self._checked(r) if len(r) else None for r in records_list]
        parts = [r for r in recs if r is not None]
        counts = [0 if r is None else len(r) for r in recs]
        if self.worker is None or not self.worker.takes(sum(counts)):
            # Compressed here, after the batches before it, where the worker's memory file of
            # the batch would pass the file-size limit.
            self._collect(wait=True)
            for rec in parts:
                self._add_statistics(rec)
            self._place(keys, counts, *_lazrs.compress_chunks(self.vlr, parts))
            return
        self.worker.submit(parts)
        self.queued.append((keys, counts))
        self._collect(wait=False)

    def _collect(self, wait: bool) -> None:
        """Write the worker's finished batches (with wait, all of them) in call order."""
        if self.worker is None:
            return
        for data, table in self.worker.results(wait):
            self._place(*self.queued.pop(0), data, table)

    def _place(self, keys: Sequence[Key], counts: list[int], data: memoryview,
               table: list[tuple[int, int]]) -> None:
        """One batch's chunks (back to back in data, (points, bytes) each in table) into the file,
        with the entries of its nodes, the empty ones included."""
        start = self.f.tell()
        self.f.write(data[: sum(size for _, size in table)])
        sizes = iter(table)
        for key, count in zip(keys, counts):
            if not count:
                self.entries.append((key, 0, 0, 0))
                continue
            size = next(sizes)[1]
            self._add_entry(key, start, size, count)
            start += size

    def _checked(self, records: Any) -> np.ndarray:
        records = np.asarray(records)
        if records.ndim != 2 or records.shape[1] != self.plen:
            raise CopcError(
                f"レコード幅が layout と違う: shape={tuple(records.shape)} （point_len={self.plen} を期待）"
            )
        if records.dtype != np.uint8:
            raise CopcError(f"レコードは uint8 が必須: dtype={records.dtype}")
        return np.ascontiguousarray(records)

    def _add_entry(self, key: Key, start: int, size: int, count: int) -> None:
        self.entries.append((key, start, size, count))
        self.chunk_table.append((count, size))

    def _add_statistics(self, records: np.ndarray) -> None:
        """The points, classes, returns, bounds and GPS time range of records (n, point_len)
        added to the file's, a block of rows at a time."""
        for start in range(0, len(records), _STATISTICS_ROWS):
            self._add_block_statistics(records[start:start + _STATISTICS_ROWS])

    def _add_block_statistics(self, rec: np.ndarray) -> None:
        n = len(rec)
        self.counts += np.bincount(rec[:, OFF_CLASSIFICATION], minlength=256)
        self.by_return += np.bincount(rec[:, OFF_RETURN_FLAGS] & 15, minlength=16)
        xyz = np.ndarray((n, 3), dtype="<i4", buffer=rec, offset=OFF_X, strides=(self.plen, 4))
        scales = np.asarray(self.layout["scales"], dtype=np.float64)
        offsets = np.asarray(self.layout["offsets"], dtype=np.float64)
        # x * scale + offset is monotone in x (rounding included), so the extremes of the
        # real coordinates are the transformed extremes of the raw integers.
        # Reduced column by column: numpy's axis reduction over the strided view is
        # several times slower.
        low = np.array([xyz[:, a].min() for a in range(3)], dtype=np.float64) * scales + offsets
        high = np.array([xyz[:, a].max() for a in range(3)], dtype=np.float64) * scales + offsets
        np.minimum(self.mins, np.minimum(low, high), out=self.mins)
        np.maximum(self.maxs, np.maximum(low, high), out=self.maxs)
        gps = np.ndarray((n,), dtype="<f8", buffer=rec, offset=OFF_GPSTIME, strides=(self.plen,))
        # fmin/fmax skip NaN: one bad time must not drop the node; an all-NaN node gives NaN,
        # which compares false and adds nothing.
        m, big_m = float(np.fmin.reduce(gps)), float(np.fmax.reduce(gps))
        if m < self.gps_min:
            self.gps_min = m
        if big_m > self.gps_max:
            self.gps_max = big_m
        self.total += n

    def finish(self) -> dict[str, Any]:
        """Write the chunk table, the hierarchy EVLR, COPC info and header; close the file."""
        if self.worker is not None:
            self._collect(wait=True)
            self.worker.close()
            self.worker = None
        if self.total == 0:
            self.f.close()
            raise CopcError("書き出す点が1つも無い")
        table_at = self.f.tell()
        self.f.write(_lazrs.chunk_table_bytes(self.chunk_table, self.vlr))
        self.f.seek(self.offset_to_point)
        self.f.write(struct.pack("<q", table_at))
        evlr_start = self.f.seek(0, os.SEEK_END)
        page = b"".join(HIER_ENTRY_LAYOUT.pack(*k, off, size, count) for k, off, size, count in self.entries)
        self.f.write(EVLR_HEADER_LAYOUT.pack(0, b"copc", COPC_HIER_RECORD_ID, len(page), b""))
        self.f.write(page)
        info = bytearray(self.layout["copc_info"])
        struct.pack_into("<QQdd", info, 40, evlr_start + EVLR_HDR, len(page), self.gps_min, self.gps_max)
        self.f.seek(_COPC_INFO_AT)
        self.f.write(info)
        self.f.seek(0)
        self.f.write(self._final_header(evlr_start))
        self.f.close()
        return {
            "points": self.total,
            "classes": {int(c): int(self.counts[c]) for c in np.flatnonzero(self.counts)},
            "nodes": sum(1 for e in self.entries if e[3] > 0),
        }

    def discard(self) -> None:
        """Give the file up part way (a failed write): close it and remove it, as far as the
        system lets; the caller's own error is the one to report."""
        if self.worker is not None:
            self.worker.kill()
            self.worker = None
        self.f.close()
        safe_files.remove_quietly(self.path)

    def _final_header(self, evlr_start: int) -> bytes:
        head = bytearray(self.layout["header_bytes"])
        struct.pack_into("<II", head, 96, self.offset_to_point, len(self.layout["vlrs"]))
        struct.pack_into("<QIQ", head, 235, evlr_start, 1, self.total)
        struct.pack_into("<15Q", head, 255, *(int(c) for c in self.by_return[1:16]))
        if self.layout["legacy_count"]:
            legacy = np.minimum(self.by_return[1:6], UINT32_MAX)
            struct.pack_into("<I5I", head, 107, min(self.total, UINT32_MAX), *(int(c) for c in legacy))
        bounds = np.column_stack((self.maxs, self.mins)).ravel()
        struct.pack_into("<6d", head, 179, *bounds)
        return bytes(head)

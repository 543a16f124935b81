"""What a COPC file's header and info say of its points, gathered from raw records (formats
6-8): counts by class and by return, stored X, Y, Z extremes, GPS time range. Sums, minima
and maxima only, so records taken node by node or batch by batch give the same figures."""
from __future__ import annotations

import struct

import numpy as np

from ._constants import OFF_CLASSIFICATION, OFF_GPSTIME, OFF_RETURN_FLAGS, OFF_X

# Packed: 256 class counts and 16 return counts (uint64), lowest and highest X, Y, Z (int64),
# smallest and largest GPS time (float64).
PACKED = struct.Struct("<256Q16Q3q3q2d")


class RecordStats:
    def __init__(self) -> None:
        self.counts = np.zeros(256, dtype=np.int64)
        self.by_return = np.zeros(16, dtype=np.int64)
        self.lo = np.full(3, np.iinfo(np.int64).max, dtype=np.int64)
        self.hi = np.full(3, np.iinfo(np.int64).min, dtype=np.int64)
        self.gps_min: float = float("inf")
        self.gps_max: float = float("-inf")
        self.total: int = 0

    def add(self, rec: np.ndarray) -> None:
        """Fold in the records rec (n, point_len) uint8, C order."""
        n, plen = rec.shape
        if n == 0:
            return
        self.counts += np.bincount(rec[:, OFF_CLASSIFICATION], minlength=256)
        self.by_return += np.bincount(rec[:, OFF_RETURN_FLAGS] & 15, minlength=16)
        xyz = np.ndarray((n, 3), dtype="<i4", buffer=rec, offset=OFF_X, strides=(plen, 4))
        # Reduced column by column: numpy's axis reduction over the strided view is several
        # times slower.
        np.minimum(self.lo, [xyz[:, a].min() for a in range(3)], out=self.lo)
        np.maximum(self.hi, [xyz[:, a].max() for a in range(3)], out=self.hi)
        gps = np.ndarray((n,), dtype="<f8", buffer=rec, offset=OFF_GPSTIME, strides=(plen,))
        # fmin/fmax skip NaN: one bad time must not drop the rest; all NaN gives NaN, which
        # compares false and adds nothing.
        m, big_m = float(np.fmin.reduce(gps)), float(np.fmax.reduce(gps))
        if m < self.gps_min:
            self.gps_min = m
        if big_m > self.gps_max:
            self.gps_max = big_m
        self.total += n

    def merge(self, other: RecordStats) -> None:
        self.counts += other.counts
        self.by_return += other.by_return
        np.minimum(self.lo, other.lo, out=self.lo)
        np.maximum(self.hi, other.hi, out=self.hi)
        self.gps_min = min(self.gps_min, other.gps_min)
        self.gps_max = max(self.gps_max, other.gps_max)
        self.total += other.total

    def bounds(self, scales, offsets) -> tuple[np.ndarray, np.ndarray]:
        """(mins, maxs) of the real coordinates: x × scale + offset is monotone in x (rounding
        included), so the extremes are the transformed extremes of the stored integers."""
        scales = np.asarray(scales, dtype=np.float64)
        offsets = np.asarray(offsets, dtype=np.float64)
        low, high = self.lo.astype(np.float64) * scales + offsets, self.hi.astype(np.float64) * scales + offsets
        return np.minimum(low, high), np.maximum(low, high)

    def pack(self) -> bytes:
        return PACKED.pack(*self.counts.tolist(), *self.by_return.tolist(), *self.lo.tolist(), *self.hi.tolist(),
                           self.gps_min, self.gps_max)

    @classmethod
    def unpack(cls, data: bytes, total: int) -> RecordStats:
        values = PACKED.unpack(data)
        stats = cls()
        stats.counts[:] = values[:256]
        stats.by_return[:] = values[256:272]
        stats.lo[:] = values[272:275]
        stats.hi[:] = values[275:278]
        stats.gps_min, stats.gps_max = values[278:280]
        stats.total = total
        return stats

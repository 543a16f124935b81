"""The point records of a chunk as raw rows: the kept ones taken by one mask over the rows, and
written through laspy's point writer with the header's figures kept as laspy keeps them.

laspy's own path builds a masked ScaleAwarePointRecord copy of every chunk and, per write,
recomputes the header's figures with a sort of the return numbers; both cost more than the
copy and the write themselves. The figures here are laspy's (the same bounds, GPS time range,
counts by return and extra-bytes ranges), so the files are byte for byte those laspy writes.
Written against laspy 2.7 (LasWriter's `header` and `point_writer`)."""
from __future__ import annotations

from typing import Any

import numpy as np

# Return numbers are 3 bits (formats 0-5) or 4 bits (6-10); the header counts returns 1-15.
_RETURN_SLOTS: int = 16


def kept_records(records: np.ndarray, keep: np.ndarray | None) -> np.ndarray:
    """The rows of a structured record array whose `keep` is true, in order (the array itself
    when all are kept): one mask over the raw rows, no per-field work."""
    if keep is None or keep.all():
        return records
    rows = np.ascontiguousarray(records).view(np.uint8).reshape(len(records), records.dtype.itemsize)
    return np.compress(keep, rows, axis=0).view(records.dtype).reshape(-1)


def _grow_header(header: Any, points: Any) -> None:
    """What laspy's LasHeader.grow does, with the counts by return from one bincount."""
    for axis, field in enumerate("XYZ"):
        raw = points[field]
        hi = raw.max() * header.scales[axis] + header.offsets[axis]
        lo = raw.min() * header.scales[axis] + header.offsets[axis]
        header.maxs[axis] = max(header.maxs[axis], hi)
        header.mins[axis] = min(header.mins[axis], lo)
    if "gps_time" in points.array.dtype.names:
        gps = points["gps_time"]
        header.max_gps_time = max(header.max_gps_time, gps.max())
        header.min_gps_time = min(header.min_gps_time, gps.min())
    counts = np.bincount(np.asarray(points.return_number), minlength=_RETURN_SLOTS)
    header.number_of_points_by_return += counts[1:_RETURN_SLOTS].astype(np.uint64)
    header.point_count += len(points)
    extra = header.vlrs.get("ExtraBytesVlr")
    if extra:
        extra[0].grow(points)


def write_records(writer: Any, records: np.ndarray, classes: np.ndarray | None = None) -> None:
    """Append raw records of the writer's point format to an open laspy LasWriter, with their
    classes set to `classes` first when given (into the records' own class bits)."""
    import laspy

    if len(records) == 0:
        return
    points = laspy.PackedPointRecord(records, writer.header.point_format)
    if classes is not None:
        points.classification = classes
    _grow_header(writer.header, points)
    writer.point_writer.write_points(points)

"""filters.ferry: copy one dimension into another, creating it when needed.

PDAL: https://pdal.io/en/stable/stages/filters.ferry.html. "A=>B" copies A into B (a new B
takes A's type); "=>B" creates B as zero doubles. With `where`, only those points are copied
(a new dimension is zero elsewhere). A new dimension goes into bytes of the records no
dimension uses, when there are enough (a record type padded for it), so that the other
dimensions are not copied; otherwise the points move to wider records.
"""
from __future__ import annotations

import re

import numpy as np

from .._stage import Option, Filter
from .._view import View

_PAIR = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_]*)?\s*(?:=>|=)\s*([A-Za-z_][A-Za-z0-9_]*)\s*$")


class FerryFilter(Filter):
    NAME = "filters.ferry"
    OPTIONS = (Option("dimensions", "list", [], "'Source=>Destination' pairs; '=>Name' creates Name"),)

    def prepare(self) -> None:
        super().prepare()
        self._pairs: list[tuple[str | None, str]] = []
        for item in self.options["dimensions"]:
            for part in (p for p in item.split(",") if p.strip()):
                m = _PAIR.match(part)
                if m is None:
                    raise self.error(f"Invalid dimension pair '{part.strip()}' (expected 'A=>B')")
                if m.group(1) == m.group(2):
                    raise self.error(f"Can't ferry dimension '{m.group(1)}' to itself")
                self._pairs.append((m.group(1), m.group(2)))
        if not self._pairs:
            raise self.error("option 'dimensions' is required")

    def filter(self, view: View, where: np.ndarray | None) -> View:
        arr = view.array
        for src, dst in self._pairs:
            names = arr.dtype.names or ()
            if src is not None and src not in names:
                raise self.error(f"Can't ferry dimension '{src}': no such dimension")
            if dst not in names:
                # A copy over every point leaves nothing of the new dimension to clear first.
                arr = _with_dimension(arr, dst, arr.dtype[src] if src is not None else np.dtype("f8"),
                                      cleared=src is None or where is not None)
            if src is not None:
                if where is None:
                    arr[dst] = arr[src]
                else:
                    col = arr[dst]
                    col[where] = arr[src][where]
        view.array = arr
        return view


def _free_offset(dtype: np.dtype, size: int) -> int | None:
    """The first offset of `size` bytes of a record that no field covers, or None."""
    used = sorted((off, off + dtype[name].itemsize) for name, (_, off, *_rest) in dtype.fields.items())
    at = 0
    for start, end in used + [(dtype.itemsize, dtype.itemsize)]:
        if start - at >= size:
            return at
        at = max(at, end)
    return None


def _with_dimension(arr: np.ndarray, name: str, kind: np.dtype, cleared: bool = True) -> np.ndarray:
    """`arr` with a new dimension, in its free bytes when it has them (no copy); zero unless
    `cleared` is false, for a caller that writes every value of it."""
    at = _free_offset(arr.dtype, kind.itemsize) if arr.flags.writeable and arr.flags.c_contiguous else None
    if at is not None:
        fields = {n: (arr.dtype.fields[n][0], arr.dtype.fields[n][1]) for n in arr.dtype.names}
        fields[name] = (kind, at)
        view = arr.view(np.dtype({"names": list(fields), "formats": [f for f, _ in fields.values()],
                                  "offsets": [o for _, o in fields.values()], "itemsize": arr.dtype.itemsize}))
        if cleared:
            view[name] = 0
        return view
    grown = np.zeros(len(arr), dtype=[(n, arr.dtype[n]) for n in arr.dtype.names] + [(name, kind)])
    for n in arr.dtype.names:
        grown[n] = arr[n]
    return grown


STAGE = FerryFilter

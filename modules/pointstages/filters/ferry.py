"""filters.ferry: copy one dimension into another, creating it when needed.

PDAL: https://pdal.io/en/stable/stages/filters.ferry.html. "A=>B" copies A into B (a new B
takes A's type); "=>B" creates B as zero doubles. With `where`, only those points are copied
(a new dimension is zero elsewhere).
"""
from __future__ import annotations

import re

import numpy as np

from .._stage import Option, View, Filter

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
                kind = arr.dtype[src] if src is not None else np.dtype("f8")
                grown = np.zeros(len(arr), dtype=arr.dtype.descr + [(dst, kind.str)])
                for n in names:
                    grown[n] = arr[n]
                arr = grown
            if src is not None:
                if where is None:
                    arr[dst] = arr[src]
                else:
                    col = arr[dst]
                    col[where] = arr[src][where]
        view.array = arr
        return view


STAGE = FerryFilter

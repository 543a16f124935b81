"""Ground truth beside the point file: a per-point .npy in file order and a .json summary."""

import json
from pathlib import Path
from typing import Any

import numpy as np

GROUND = 0
BUILDING = 1
TRUNK = 2
CROWN = 3
LOW_NOISE = 4
HIGH_NOISE = 5
KIND_NAMES: tuple[str, ...] = ("ground", "building", "trunk", "crown", "low_noise", "high_noise")

NO_TREE = np.uint32(0xFFFFFFFF)
NOT_DUPLICATE = -1

TRUTH_DTYPE = np.dtype([("kind", "u1"), ("tree", "<u4"), ("duplicate_of", "<i8")])


def truth_paths(output: Path) -> tuple[Path, Path]:
    """The .truth.npy and .truth.json files that belong to `output`."""
    return output.with_name(output.name + ".truth.npy"), output.with_name(output.name + ".truth.json")


class TruthWriter:
    """Appends per-point truth to a .npy (header first, records in file order) and tallies the summary."""

    def __init__(self, output: Path, points: int) -> None:
        self.npy_path, self.json_path = truth_paths(output)
        self._points = points
        self._written = 0
        self._file = open(self.npy_path, "wb")
        np.lib.format.write_array_header_1_0(self._file, {
            "descr": np.lib.format.dtype_to_descr(TRUTH_DTYPE), "fortran_order": False, "shape": (points,)})
        self.kind_counts = np.zeros(len(KIND_NAMES), dtype=np.int64)
        self.duplicates = 0

    def write(self, kind: np.ndarray, tree: np.ndarray, duplicate_of: np.ndarray) -> None:
        block = np.empty(len(kind), dtype=TRUTH_DTYPE)
        block["kind"], block["tree"], block["duplicate_of"] = kind, tree, duplicate_of
        self._file.write(block.tobytes())
        self._written += len(block)
        self.kind_counts += np.bincount(kind, minlength=len(KIND_NAMES))[:len(KIND_NAMES)]
        self.duplicates += int(np.count_nonzero(duplicate_of != NOT_DUPLICATE))

    def __enter__(self) -> "TruthWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self._file.close()

    def write_summary(self, summary: dict[str, Any]) -> None:
        assert self._written == self._points, (self._written, self._points)
        self.json_path.write_text(json.dumps(summary, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")

    def counts(self) -> dict[str, int]:
        return {name: int(count) for name, count in zip(KIND_NAMES, self.kind_counts)}

"""Checks that a COPC file holds exactly the points of its inputs, read by two readers that
share no code with the builder: laspy's COPC reader (every point, compared as a multiset
with the inputs) and the `copc` npm package (every node decoded, inside its node's cube)."""
from __future__ import annotations

import json
import subprocess
from pathlib import Path

import laspy
import numpy as np

ROOT = Path(__file__).resolve().parents[3]
COPC_SCRIPT = ROOT / "modules" / "heskin" / "tests" / "js" / "read_copc.mjs"


def input_xyz(path: str | Path) -> np.ndarray:
    """Real coordinates of every point of a LAS, LAZ or E57 input, in file order."""
    from pointstages import Reader

    if str(path).lower().endswith(".e57"):
        p = Reader(str(path)).pipeline()
        p.execute()
        arr = p.arrays[0]
        return np.column_stack([arr["X"], arr["Y"], arr["Z"]])
    las = laspy.read(str(path))
    return np.column_stack([np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)])


def _stored(xyz: np.ndarray, scales, offsets) -> np.ndarray:
    """The int32 triples a file with these scales and offsets stores for xyz, sorted as rows."""
    ints = np.round((xyz - np.asarray(offsets)) / np.asarray(scales)).astype(np.int64)
    return ints[np.lexsort(ints.T[::-1])]


def check_copc(out: str | Path, inputs: list[str | Path]) -> dict:
    """Assert that `out` is a valid COPC file holding every input point exactly once, inside its
    header's bounds, each node's points inside its cube; returns the npm reader's summary."""
    with laspy.CopcReader.open(str(out)) as reader:
        header = reader.header
        points = reader.query()
    xyz = np.column_stack([np.asarray(points.x), np.asarray(points.y), np.asarray(points.z)])
    assert (xyz >= header.mins).all() and (xyz <= header.maxs).all(), "points outside the header's bounds"
    got = np.column_stack([np.asarray(points.X), np.asarray(points.Y), np.asarray(points.Z)]).astype(np.int64)
    got = got[np.lexsort(got.T[::-1])]
    want = _stored(np.vstack([input_xyz(p) for p in inputs]), header.scales, header.offsets)
    assert header.point_count == len(want)
    assert np.array_equal(got, want), "the COPC file's points differ from its inputs'"

    run = subprocess.run(["node", str(COPC_SCRIPT), str(out)], capture_output=True, text=True, check=True)
    summary = json.loads(run.stdout)
    info = summary["info"]
    cube = info["cube"]
    side = cube[3] - cube[0]
    assert sum(node["count"] for node in summary["nodes"]) == len(want)
    tolerance = 1e-9 * max(1.0, side)
    for node in summary["nodes"]:
        d, x, y, z = (int(v) for v in node["key"].split("-"))
        width = side / 2**d
        lows = [cube[0] + x * width, cube[1] + y * width, cube[2] + z * width]
        for axis in range(3):
            assert node["min"][axis] >= lows[axis] - tolerance, (node["key"], axis)
            assert node["max"][axis] <= lows[axis] + width + tolerance, (node["key"], axis)
    return summary

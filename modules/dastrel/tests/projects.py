"""Small export projects made in code: a COPC file of a few nodes (one empty, one whose points
all end deleted), an overlay, a segment file and an edit log that uses all three, plus the
classes tavrel's array replay gives the same log, the oracle of every route."""
from __future__ import annotations

import json
import struct
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyproj
import tavrel

import heskin

REPO = Path(__file__).resolve().parents[3]
SCALES = (0.01, 0.01, 0.001)
# Large offsets: a coordinate that went through float32 anywhere would be centimetres off.
OFFSETS = (500000.0, 4000000.0, 10.0)
ORIGIN = [500100.0, 4000100.0, 0.0]
WKT = pyproj.CRS.from_epsg(6677).to_wkt()
# (key, points); 0 = an empty node. The third node's points all end deleted.
NODES = [((0, 0, 0, 0), 700), ((1, 0, 0, 0), 0), ((1, 1, 0, 0), 120), ((1, 0, 1, 0), 1), ((1, 1, 1, 1), 433)]
ALL_DELETED_NODE = 2
RGB_AT = 30
START_CLASSES = np.array([1, 2, 6, 64, 65], dtype=np.uint8)

_HALF = 2 / 200.0
PROJ = [_HALF, 0, 0, 0, 0, _HALF, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


def lasso(polygon: list[list[float]], op: str = "add", **extra) -> dict:
    """A screen lasso over the 200 m square around ORIGIN drawn on a 200 x 200 view."""
    return {"op": op, "view": IDENTITY, "proj": PROJ, "width": 200.0, "height": 200.0, "polygon": polygon, **extra}


def square(x0: float, y0: float, x1: float, y1: float) -> list[list[float]]:
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


GROUPS = [
    {"targetClass": 6, "ops": [lasso(square(0, 0, 100, 200))]},
    {"targetClass": 64, "ops": [lasso(square(120, 120, 170, 170)), lasso(square(130, 130, 140, 140), op="sub")]},
    {"targetClass": 3, "ops": [{"op": "seg", "ids": [2, 5]}]},
    {"targetClass": 65, "ops": [lasso(square(10, 10, 60, 60), intMin=30000)]},
    {"targetClass": 7, "ops": [{"op": "all", "excludeClasses": [64, 65, 6]}, lasso(square(0, 0, 200, 100), op="sub")]},
]


@dataclass
class Project:
    copc: Path
    overlay: Path
    seg: Path
    job: Path
    records: np.ndarray      # every input record in file point order
    expected: np.ndarray     # final class of every input point


def _records(n: int, pdrf: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    rec = rng.integers(0, 256, size=(n, heskin.STD_LEN[pdrf]), dtype=np.uint8)
    xyz = np.column_stack([rng.integers(0, 20000, n), rng.integers(0, 20000, n), rng.integers(0, 90000, n)]).astype("<i4")
    rec[:, 0:12] = xyz.view(np.uint8).reshape(n, 12)
    rec[:, heskin.OFF_RETURN_FLAGS] = 0x11  # return 1 of 1
    rec[:, heskin.OFF_CLASSIFICATION] = rng.choice(START_CLASSES, n)
    gps = rng.uniform(1e8, 2e8, n).astype("<f8")
    rec[:, heskin.OFF_GPSTIME : heskin.OFF_GPSTIME + 8] = gps.view(np.uint8).reshape(n, 8)
    if pdrf >= 7:  # 8-bit colours widened to 16 bits, as most scanners give them
        rgb = (rng.integers(0, 256, (n, 3)) * 257).astype("<u2")
        rec[:, RGB_AT : RGB_AT + 6] = rgb.view(np.uint8).reshape(n, 6)
    return rec


def write_seg(path: Path, labels: np.ndarray) -> None:
    text = json.dumps({"points": len(labels)}).encode()
    path.write_bytes(b"PCSG" + struct.pack("<II", 1, len(text)) + text + labels.astype("<u4").tobytes())


def write_job(path: Path, groups: list, seg: Path | None, origin: list = ORIGIN) -> Path:
    path.write_text(json.dumps({"origin": origin, "groups": groups, "seg": str(seg) if seg else None, "input": "x"}),
                    encoding="utf-8")
    return path


def columns(rec: np.ndarray) -> tuple[np.ndarray, ...]:
    """Real X, Y, Z and intensity of records, as the edit core sees them."""
    raw = [np.ascontiguousarray(rec[:, a : a + 4]).view("<i4").ravel() for a in (0, 4, 8)]
    real = [r * s + o for r, s, o in zip(raw, SCALES, OFFSETS)]
    inten = np.ascontiguousarray(rec[:, 12:14]).view("<u2").ravel().astype(np.float64)
    return (*real, inten)


def make_project(folder: Path, pdrf: int = 7, groups: list = GROUPS) -> Project:
    parts = [(key, _records(n, pdrf, seed=i)) for i, (key, n) in enumerate(NODES)]
    layout = heskin.layout_for_new(pdrf, heskin.STD_LEN[pdrf], SCALES, OFFSETS, (500100, 4000100, 50), 100.0, 1.0,
                                   srs_vlrs=[heskin.wkt_vlr(WKT)])
    layout["legacy_count"] = 1
    copc = folder / "data.copc.laz"
    w = heskin.CopcWriter(copc, layout)
    for key, rec in parts:
        w.add_node(key, rec)
    w.finish()
    records = np.concatenate([rec for _, rec in parts])
    n = len(records)
    rng = np.random.default_rng(99)
    start = rng.choice(START_CLASSES, n).astype(np.uint8)
    at = sum(len(rec) for _, rec in parts[:ALL_DELETED_NODE])
    start[at : at + len(parts[ALL_DELETED_NODE][1])] = tavrel.DELETE_CLASS
    overlay = folder / "overlay.ovl"
    tavrel.write_overlay(str(overlay), n, "test", {}, {}, [], start)
    labels = rng.integers(0, 8, n).astype(np.uint32)
    seg = folder / "segment.seg"
    write_seg(seg, labels)
    job = write_job(folder / "job.json", groups, seg)
    expected = start.copy()
    tavrel._replay_numpy(*columns(records), expected, ORIGIN, groups, labels)
    return Project(copc, overlay, seg, job, records, expected)

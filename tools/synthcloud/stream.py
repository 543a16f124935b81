"""The point stream: fixed blocks of pulses turned into points, duplicates mixed in, cut to size.

Each block of `block_pulses` pulses has its own random stream, seeded by (seed, block), so
the points are the same whatever chunk size the writer asks for; `rechunk` only regroups them.
"""

from collections.abc import Iterator

import numpy as np

from .attributes import colour, intensity
from .flight import PULSE_PERIOD, FlightPlan, fly
from .returns import trace
from .scene import Scene
from .truth import NOT_DUPLICATE

BLOCK_PULSES = 1 << 18
MIN_BLOCK_PULSES = 1 << 10
DUPLICATE_P = 0.002          # share of points that get an exact copy of their X/Y/Z
DUPLICATE_SAME_P = 0.5       # share of copies that repeat every attribute too
DUPLICATE_REACH = 40         # a copy lands at most this many points after its original

POINT_DTYPE = np.dtype([
    ("u", "f8"), ("v", "f8"), ("z", "f8"), ("height", "f4"),
    ("kind", "u1"), ("tree", "u4"), ("duplicate_of", "i8"), ("pulse", "i8"),
    ("return_number", "u1"), ("number_of_returns", "u1"),
    ("gps_time", "f8"), ("scan_angle", "f4"), ("source", "u2"), ("scan_direction", "u1"), ("edge", "u1"),
    ("intensity", "u2"), ("red", "u2"), ("green", "u2"), ("blue", "u2"), ("nir", "u2"),
])


def block_pulses(plan: FlightPlan) -> int:
    """Pulses per block: fixed for a given plan, small for a small cloud."""
    return int(min(BLOCK_PULSES, max(MIN_BLOCK_PULSES, plan.pulses)))


def block_points(scene: Scene, plan: FlightPlan, seed: int, block: int) -> np.ndarray:
    """The points of one block of pulses; `duplicate_of` is an index within the block."""
    rng = np.random.default_rng((seed, 2, block))
    size = block_pulses(plan)
    index = np.arange(block * size, (block + 1) * size, dtype=np.int64)
    pulses = fly(plan, index, rng)
    ret = trace(scene, pulses, rng)
    out = np.empty(len(ret.pulse), dtype=POINT_DTYPE)
    out["u"], out["v"], out["z"] = ret.u, ret.v, ret.z
    out["height"] = ret.z - ret.ground
    out["kind"], out["tree"] = ret.kind, ret.tree
    out["duplicate_of"] = NOT_DUPLICATE
    out["pulse"] = index[ret.pulse]
    out["return_number"], out["number_of_returns"] = ret.return_number, ret.number_of_returns
    out["gps_time"] = pulses.gps_time[ret.pulse]
    out["scan_angle"] = pulses.scan_angle[ret.pulse]
    out["source"] = pulses.source[ret.pulse]
    out["scan_direction"] = pulses.scan_direction[ret.pulse]
    out["edge"] = pulses.edge[ret.pulse]
    out["intensity"] = intensity(ret.kind, ret.return_number, rng)
    out["red"], out["green"], out["blue"], out["nir"] = colour(scene, ret.kind, ret.u, ret.v, ret.tree,
                                                               ret.building, rng)
    return _with_duplicates(out, rng)


def _with_duplicates(points: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Insert exact X/Y/Z copies of a few points shortly after their originals."""
    n = len(points)
    source = np.flatnonzero(rng.random(n) < DUPLICATE_P)
    copies = points[source]
    differ = rng.random(len(source)) >= DUPLICATE_SAME_P
    copies["intensity"][differ] = rng.integers(16, 65535, np.count_nonzero(differ), dtype=np.uint16)
    copies["gps_time"][differ] += PULSE_PERIOD / 2
    land = np.minimum(source + rng.integers(0, DUPLICATE_REACH, len(source)), n - 1)
    # originals sort at 2i, a copy right after the point it lands on: always after its own original
    order = np.argsort(np.concatenate([2 * np.arange(n), 2 * land + 1]), kind="stable")
    merged = np.concatenate([points, copies])[order]
    new_position = np.empty(n + len(source), dtype=np.int64)
    new_position[order] = np.arange(n + len(source))
    merged["duplicate_of"][new_position[n:]] = new_position[source]
    return merged


def points(scene: Scene, plan: FlightPlan, seed: int, total: int) -> Iterator[np.ndarray]:
    """Exactly `total` points in file order, block by block, with global `duplicate_of`."""
    emitted = 0
    block = 0
    while emitted < total:
        piece = block_points(scene, plan, seed, block)
        block += 1
        copies = piece["duplicate_of"] != NOT_DUPLICATE
        piece["duplicate_of"][copies] += emitted
        if emitted + len(piece) > total:
            piece = piece[:total - emitted]
            _end_pulse_here(piece)
        emitted += len(piece)
        yield piece


def _end_pulse_here(piece: np.ndarray) -> None:
    """The cut may split the last pulse: its number of returns becomes what was kept."""
    if len(piece) == 0:
        return
    last = piece["pulse"] == piece["pulse"][-1]
    piece["number_of_returns"][last] = piece["return_number"][last].max()


def rechunk(pieces: Iterator[np.ndarray], size: int) -> Iterator[np.ndarray]:
    """Regroup a stream of arrays into arrays of exactly `size` (the last may be shorter)."""
    held: list[np.ndarray] = []
    count = 0
    for piece in pieces:
        held.append(piece)
        count += len(piece)
        if count < size:
            continue
        joined = np.concatenate(held)
        start = 0
        while count - start >= size:
            yield joined[start:start + size]
            start += size
        held = [joined[start:]]
        count -= start
    if count:
        yield np.concatenate(held)

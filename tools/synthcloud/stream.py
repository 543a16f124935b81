"""The point stream: fixed blocks of pulses turned into points, duplicates mixed in, cut to size.

Each block of `block_pulses` pulses has its own random stream, seeded by (seed, block), so
the points are the same whatever chunk size the writer asks for; `rechunk` only splits them.
"""

import os
from collections import deque
from collections.abc import Iterator
from concurrent.futures import Future, ThreadPoolExecutor

import numpy as np

from .attributes import colour, intensity
from .flight import PULSE_PERIOD, FlightPlan, fly
from .returns import trace
from .scene import Scene
from .truth import NOT_DUPLICATE

BLOCK_PULSES = 1 << 18
MIN_BLOCK_PULSES = 1 << 10
WORKERS = min(6, os.cpu_count() or 1)
LOOK_AHEAD = WORKERS + 1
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


def block_points(scene: Scene, plan: FlightPlan, seed: int, block: int, colours: bool) -> np.ndarray:
    """The points of one block of pulses; `duplicate_of` is an index within the block.

    Geometry, attributes and duplicates draw from separate random streams, so leaving the
    colours out (`colours=False`, for formats without them) changes nothing else.
    """
    size = block_pulses(plan)
    index = np.arange(block * size, (block + 1) * size, dtype=np.int64)
    rng = np.random.default_rng((seed, 2, block))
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
    rng = np.random.default_rng((seed, 4, block))
    out["intensity"] = intensity(ret.kind, ret.return_number, rng)
    if colours:
        out["red"], out["green"], out["blue"], out["nir"] = colour(scene, ret.kind, ret.u, ret.v, ret.tree,
                                                                   ret.building, rng)
    else:
        for name in ("red", "green", "blue", "nir"):
            out[name] = 0
    return _with_duplicates(out, np.random.default_rng((seed, 5, block)))


def _with_duplicates(points: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Insert exact X/Y/Z copies of a few points shortly after their originals."""
    n = len(points)
    source = np.flatnonzero(rng.random(n) < DUPLICATE_P)
    land = np.minimum(source + rng.integers(0, DUPLICATE_REACH, len(source)), n - 1)
    differ = rng.random(len(source)) >= DUPLICATE_SAME_P
    new_intensity = rng.integers(16, 65535, len(source), dtype=np.uint16)
    by_land = np.argsort(land, kind="stable")
    source, land, differ, new_intensity = source[by_land], land[by_land], differ[by_land], new_intensity[by_land]
    copies = points[source]
    copies["intensity"] = np.where(differ, new_intensity, copies["intensity"])
    copies["gps_time"] += np.where(differ, PULSE_PERIOD / 2, 0.0)
    # each copy goes right after the point it lands on, which is never before its own original
    merged = np.insert(points, land + 1, copies)
    moved_source = source + np.searchsorted(land + 1, source, side="right")
    merged["duplicate_of"][land + 1 + np.arange(len(source))] = moved_source
    return merged


def points(scene: Scene, plan: FlightPlan, seed: int, total: int, colours: bool) -> Iterator[np.ndarray]:
    """Exactly `total` points in file order, block by block, with global `duplicate_of`.

    Blocks are made ahead on a few threads (numpy releases the GIL on whole arrays) and
    taken in order; the look-ahead bounds the memory.
    """
    expected_blocks = -(-plan.pulses // block_pulses(plan))
    emitted = 0
    block = 0
    ahead: deque[Future[np.ndarray]] = deque()
    pool = ThreadPoolExecutor(max_workers=WORKERS)
    try:
        while emitted < total:
            # keep the workers busy with the blocks the plan expects, then go one at a time
            while not ahead or (len(ahead) < LOOK_AHEAD and block + len(ahead) < expected_blocks):
                ahead.append(pool.submit(block_points, scene, plan, seed, block + len(ahead), colours))
            piece = ahead.popleft().result()
            block += 1
            copies = piece["duplicate_of"] != NOT_DUPLICATE
            piece["duplicate_of"][copies] += emitted
            if emitted + len(piece) > total:
                piece = piece[:total - emitted]
                _end_pulse_here(piece)
            emitted += len(piece)
            yield piece
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _end_pulse_here(piece: np.ndarray) -> None:
    """The cut may split the last pulse: its number of returns becomes what was kept."""
    if len(piece) == 0:
        return
    last = piece["pulse"] == piece["pulse"][-1]
    piece["number_of_returns"][last] = piece["return_number"][last].max()


def rechunk(pieces: Iterator[np.ndarray], size: int) -> Iterator[np.ndarray]:
    """Split a stream of arrays into views of at most `size` elements (no copying)."""
    for piece in pieces:
        for start in range(0, len(piece), size):
            yield piece[start:start + size]

"""The synthetic landscape: terrain, buildings and trees, laid out once per seed and size.

The scene is a square of `side` metres split into `CELL`-metre cells; each cell is open
ground, holds one building, or holds a small stand of trees. Everything is kept in small
per-cell arrays (a few thousand cells even for 100 million points), so looking up what a
laser pulse hits is a vectorised gather, not a search.

Coordinates inside the scene are local metres (u east, v north) from its south-west corner.
"""

from dataclasses import dataclass

import numpy as np

from .truth import NO_TREE

CELL = 40.0                 # metres per scene cell
MIN_SIDE = 240.0            # smallest scene, so even a tiny cloud has buildings and trees
POINT_DENSITY = 10.0        # points per square metre the scene is sized for
Z_BASE = 35.0               # terrain height around the scene's origin, metres
TREES_PER_CELL = 16         # tree slots per tree cell
WALL_BAND = 0.6             # metres outside a footprint where pulses may hit a wall

OPEN, BUILDING_CELL, TREE_CELL = 0, 1, 2
CELL_TYPE_P = (0.40, 0.30, 0.30)
ELLIPSOID, CONE = 0, 1


@dataclass(frozen=True)
class Terrain:
    hills: np.ndarray     # (k, 7): amplitude, then two plane waves (kx, ky, phase) whose product makes hills
    tilt: np.ndarray      # (2,): grade east, grade north
    ramps: np.ndarray     # (r, 5): cos, sin, start, length, rise


@dataclass(frozen=True)
class Scene:
    side: float
    ncell: int
    terrain: Terrain
    cell_type: np.ndarray       # (ncell, ncell) u1, indexed [row (v), column (u)]
    building: dict[str, np.ndarray]  # per cell: cu, cv, cos, sin, half_w, half_d, base, height, pitch, red, green, blue
    tree: dict[str, np.ndarray]      # per cell and slot: u, v, ground, radius, top, base, shape, trunk, id, shade
    tree_count: int


def scene_side(points: int) -> float:
    """Side of the square scene for `points` points, rounded up to whole cells."""
    side = max(MIN_SIDE, float(np.sqrt(points / POINT_DENSITY)))
    return float(np.ceil(side / CELL) * CELL)


def ground_height(terrain: Terrain, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """Ground height at local (u, v): tilted plane + smooth hills + a few planar ramps."""
    z = Z_BASE + terrain.tilt[0] * u + terrain.tilt[1] * v
    for amp, ax, ay, pa, bx, by, pb in terrain.hills:
        z += amp * np.sin(ax * u + ay * v + pa) * np.sin(bx * u + by * v + pb)
    for cos, sin, start, length, rise in terrain.ramps:
        z += rise * np.clip((cos * u + sin * v - start) / length, 0.0, 1.0)
    return z


def cell_of(scene: Scene, u: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Row and column of the cell holding each (u, v)."""
    last = scene.ncell - 1
    col = np.clip((u // CELL).astype(np.int64), 0, last)
    row = np.clip((v // CELL).astype(np.int64), 0, last)
    return row, col


def make_scene(seed: int, points: int) -> Scene:
    rng = np.random.default_rng((seed, 1))
    side = scene_side(points)
    ncell = int(round(side / CELL))
    terrain = _terrain(rng, side)
    cell_type = rng.choice(np.array([OPEN, BUILDING_CELL, TREE_CELL], dtype=np.uint8),
                           size=(ncell, ncell), p=CELL_TYPE_P)
    building = _buildings(rng, terrain, ncell)
    tree, tree_count = _trees(rng, terrain, cell_type)
    return Scene(side, ncell, terrain, cell_type, building, tree, tree_count)


def _terrain(rng: np.random.Generator, side: float) -> Terrain:
    k = 3
    wavelength_a = rng.uniform(200.0, 900.0, k)
    wavelength_b = rng.uniform(200.0, 900.0, k)
    angle_a = rng.uniform(0.0, np.pi, k)
    angle_b = angle_a + np.pi / 2 + rng.uniform(-0.4, 0.4, k)
    hills = np.column_stack([
        np.minimum(wavelength_a, wavelength_b) * rng.uniform(0.01, 0.025, k),
        2 * np.pi / wavelength_a * np.cos(angle_a), 2 * np.pi / wavelength_a * np.sin(angle_a),
        rng.uniform(0.0, 2 * np.pi, k),
        2 * np.pi / wavelength_b * np.cos(angle_b), 2 * np.pi / wavelength_b * np.sin(angle_b),
        rng.uniform(0.0, 2 * np.pi, k),
    ])
    tilt = rng.uniform(-0.015, 0.015, 2)
    r = 3
    ramp_angle = rng.uniform(0.0, 2 * np.pi, r)
    ramp_cos, ramp_sin = np.cos(ramp_angle), np.sin(ramp_angle)
    # start where the ramp's line crosses the scene
    lo = np.minimum(0.0, ramp_cos * side) + np.minimum(0.0, ramp_sin * side)
    hi = np.maximum(0.0, ramp_cos * side) + np.maximum(0.0, ramp_sin * side)
    ramps = np.column_stack([ramp_cos, ramp_sin, rng.uniform(lo + 0.2 * (hi - lo), lo + 0.8 * (hi - lo)),
                             rng.uniform(15.0, 40.0, r), rng.uniform(3.0, 8.0, r)])
    return Terrain(hills, tilt, ramps)


def _cell_centres(ncell: int, shape_tail: tuple[int, ...] = ()) -> tuple[np.ndarray, np.ndarray]:
    rows, cols = np.meshgrid(np.arange(ncell), np.arange(ncell), indexing="ij")
    cu = (cols + 0.5) * CELL
    cv = (rows + 0.5) * CELL
    if shape_tail:
        cu = np.broadcast_to(cu[..., None], cu.shape + shape_tail)
        cv = np.broadcast_to(cv[..., None], cv.shape + shape_tail)
    return cu, cv


def _buildings(rng: np.random.Generator, terrain: Terrain, ncell: int) -> dict[str, np.ndarray]:
    shape = (ncell, ncell)
    cu, cv = _cell_centres(ncell)
    cu = cu + rng.uniform(-1.5, 1.5, shape)
    cv = cv + rng.uniform(-1.5, 1.5, shape)
    angle = rng.uniform(0.0, np.pi, shape)
    half_w = rng.uniform(5.0, 14.0, shape)
    half_d = rng.uniform(4.0, 10.0, shape)
    cos, sin = np.cos(angle), np.sin(angle)
    # the building stands on the highest ground under its footprint, walls reach down to the terrain
    corner_z = [ground_height(terrain, cu + a * half_w * cos - b * half_d * sin,
                              cv + a * half_w * sin + b * half_d * cos) for a in (-1, 1) for b in (-1, 1)]
    base = np.maximum.reduce(corner_z + [ground_height(terrain, cu, cv)])
    gable = rng.random(shape) < 0.5
    colour = rng.choice(np.array([[150, 150, 155], [170, 60, 50], [60, 80, 120], [200, 195, 180]]), size=shape)
    return {
        "cu": cu, "cv": cv, "cos": cos, "sin": sin, "half_w": half_w, "half_d": half_d, "base": base,
        "height": rng.uniform(4.0, 20.0, shape), "pitch": np.where(gable, rng.uniform(0.3, 0.6, shape), 0.0),
        "red": colour[..., 0], "green": colour[..., 1], "blue": colour[..., 2],
    }


def _trees(rng: np.random.Generator, terrain: Terrain, cell_type: np.ndarray) -> tuple[dict[str, np.ndarray], int]:
    ncell = len(cell_type)
    shape = (ncell, ncell, TREES_PER_CELL)
    radius = rng.uniform(1.5, 5.0, shape)
    cu, cv = _cell_centres(ncell, (TREES_PER_CELL,))
    reach = CELL / 2 - radius  # crowns stay inside their cell, so a pulse looks only at its own cell's trees
    u = cu + rng.uniform(-1.0, 1.0, shape) * reach
    v = cv + rng.uniform(-1.0, 1.0, shape) * reach
    height = rng.uniform(6.0, 25.0, shape)
    present = (rng.random(shape) < 0.7) & (cell_type[..., None] == TREE_CELL)
    ids = np.full(shape, NO_TREE, dtype=np.uint32)
    count = int(np.count_nonzero(present))
    ids[present] = np.arange(count, dtype=np.uint32)
    return {
        "u": u, "v": v, "ground": ground_height(terrain, u, v), "radius": np.where(present, radius, 0.0),
        "top": height, "base": height * rng.uniform(0.3, 0.6, shape),
        "shape": rng.choice(np.array([ELLIPSOID, CONE], dtype=np.uint8), size=shape),
        "trunk": rng.uniform(0.12, 0.35, shape), "id": ids, "shade": rng.uniform(0.7, 1.2, shape),
    }, count

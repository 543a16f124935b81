"""From pulses to returns: what each pulse hits, how many echoes it gives, where they are.

A pulse over open ground or a roof gives one return; over a tree it gives one to four (the
crown shell first, then the crown inside or the trunk, the last often the ground below). A
few pulses are replaced by low noise (below ground) or high noise (far above). Echoes of a
slanted beam drift outward with depth, so a crown is not a stack of vertical lines.
"""

from dataclasses import dataclass

import numpy as np

from .flight import Pulses
from .scene import BUILDING_CELL, CONE, TREE_CELL, WALL_BAND, Scene, cell_of, ground_height
from .truth import BUILDING, CROWN, GROUND, HIGH_NOISE, LOW_NOISE, NO_TREE, TRUNK

# what a pulse hits
HIT_GROUND, HIT_ROOF, HIT_WALL, HIT_TREE, HIT_LOW_NOISE, HIT_HIGH_NOISE = range(6)

LOW_NOISE_P = 0.001
HIGH_NOISE_P = 0.0005
WALL_P = 0.5                 # share of pulses in a wall band that hit the wall
TREE_RETURNS_P = np.array([0.25, 0.35, 0.25, 0.15])   # 1, 2, 3, 4 returns from a tree
LAST_ON_GROUND_P = 0.7       # last of several returns from a tree reaches the ground
MIDDLE_ON_TRUNK_P = 0.3      # a middle return from a tree hits the trunk
HEIGHT_NOISE = 0.03          # metres, range noise on hard surfaces


@dataclass(frozen=True)
class Targets:
    """Per pulse: what it hits, and where in the building or which tree."""
    hit: np.ndarray          # u1, HIT_*
    cell: np.ndarray         # i8 flat cell index
    along: np.ndarray        # f8 building-frame coordinates (0 outside building cells)
    across: np.ndarray
    slot: np.ndarray         # i8 tree slot in the cell, -1 for none
    distance: np.ndarray     # f8 from the tree's axis


@dataclass(frozen=True)
class Returns:
    """Per return; the arrays are filled in place target by target."""
    pulse: np.ndarray            # index into the pulse arrays
    return_number: np.ndarray    # u1, from 1
    number_of_returns: np.ndarray
    u: np.ndarray
    v: np.ndarray
    z: np.ndarray
    ground: np.ndarray           # terrain height under the return
    kind: np.ndarray             # u1, truth kind
    tree: np.ndarray             # u4 scene tree id or NO_TREE
    building: np.ndarray         # i8 flat cell index of the building hit, -1 for none


def mean_returns(scene: Scene, rng: np.random.Generator, samples: int = 65536) -> float:
    """Expected returns per pulse over the scene, to size the flight plan for a point count."""
    u = rng.uniform(0.0, scene.side, samples)
    v = rng.uniform(0.0, scene.side, samples)
    row, col = cell_of(scene, u, v)
    on_tree = _tree_hit(scene, u, v, row * scene.ncell + col)[0] >= 0
    tree_mean = float(np.dot(np.arange(1, len(TREE_RETURNS_P) + 1), TREE_RETURNS_P))
    return 1.0 + (tree_mean - 1.0) * float(np.mean(on_tree))


def trace(scene: Scene, pulses: Pulses, rng: np.random.Generator) -> Returns:
    targets = _targets(scene, pulses, rng)
    ret = _expand(scene, pulses, targets, rng)
    _roofs_and_walls(scene, targets, ret, rng)
    _noise(targets, ret, rng)
    _trees(scene, pulses, targets, ret, rng)
    return ret


def _building(scene: Scene, name: str, cells: np.ndarray) -> np.ndarray:
    return scene.building[name].reshape(-1)[cells]


def _tree(scene: Scene, name: str, cells: np.ndarray, slots: np.ndarray) -> np.ndarray:
    values = scene.tree[name]
    return values.reshape(-1, values.shape[-1])[cells, slots]


def _tree_hit(scene: Scene, u: np.ndarray, v: np.ndarray, cell: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Slot of the nearest tree whose crown covers each (u, v) (-1 for none) and the distance to it."""
    slot = np.full(len(u), -1, dtype=np.int64)
    distance = np.zeros(len(u))
    candidates = np.flatnonzero(scene.cell_type.reshape(-1)[cell] == TREE_CELL)
    if len(candidates) == 0:
        return slot, distance
    cells = cell[candidates]
    slots_u = scene.tree["u"].reshape(-1, scene.tree["u"].shape[-1])[cells]
    slots_v = scene.tree["v"].reshape(-1, scene.tree["v"].shape[-1])[cells]
    radius = scene.tree["radius"].reshape(-1, scene.tree["radius"].shape[-1])[cells]
    d2 = (u[candidates, None] - slots_u) ** 2 + (v[candidates, None] - slots_v) ** 2
    d2 = np.where(d2 < radius * radius, d2, np.inf)
    nearest = np.argmin(d2, axis=1)
    best = d2[np.arange(len(candidates)), nearest]
    hit = np.isfinite(best)
    slot[candidates[hit]] = nearest[hit]
    distance[candidates[hit]] = np.sqrt(best[hit])
    return slot, distance


def _targets(scene: Scene, pulses: Pulses, rng: np.random.Generator) -> Targets:
    n = len(pulses.u)
    row, col = cell_of(scene, pulses.u, pulses.v)
    cell = row * scene.ncell + col
    hit = np.full(n, HIT_GROUND, dtype=np.uint8)

    # buildings: roof inside the footprint, wall in a thin band around it
    inside = np.flatnonzero(scene.cell_type[row, col] == BUILDING_CELL)
    cells = cell[inside]
    cos, sin = _building(scene, "cos", cells), _building(scene, "sin", cells)
    du, dv = pulses.u[inside] - _building(scene, "cu", cells), pulses.v[inside] - _building(scene, "cv", cells)
    along, across = np.zeros(n), np.zeros(n)
    along[inside], across[inside] = du * cos + dv * sin, -du * sin + dv * cos
    half_w, half_d = _building(scene, "half_w", cells), _building(scene, "half_d", cells)
    a, b = np.abs(along[inside]), np.abs(across[inside])
    roof = (a < half_w) & (b < half_d)
    wall = ~roof & (a < half_w + WALL_BAND) & (b < half_d + WALL_BAND) & (rng.random(len(inside)) < WALL_P)
    hit[inside[roof]] = HIT_ROOF
    hit[inside[wall]] = HIT_WALL

    slot, distance = _tree_hit(scene, pulses.u, pulses.v, cell)
    hit[slot >= 0] = HIT_TREE

    noise = rng.random(n)
    hit[noise < LOW_NOISE_P] = HIT_LOW_NOISE
    hit[(noise >= LOW_NOISE_P) & (noise < LOW_NOISE_P + HIGH_NOISE_P)] = HIT_HIGH_NOISE
    return Targets(hit, cell, along, across, slot, distance)


def _expand(scene: Scene, pulses: Pulses, targets: Targets, rng: np.random.Generator) -> Returns:
    """One return per pulse, several per tree pulse; all start as ground under the pulse."""
    n = len(targets.hit)
    counts = np.ones(n, dtype=np.int64)
    on_tree = targets.hit == HIT_TREE
    draw = np.searchsorted(np.cumsum(TREE_RETURNS_P), rng.random(np.count_nonzero(on_tree)), side="right")
    counts[on_tree] = 1 + np.minimum(draw, len(TREE_RETURNS_P) - 1)
    pulse = np.repeat(np.arange(n), counts)
    first = np.cumsum(counts) - counts
    m = len(pulse)
    ground = ground_height(scene.terrain, pulses.u, pulses.v)[pulse]
    return Returns(
        pulse=pulse,
        return_number=(np.arange(m) - first[pulse] + 1).astype(np.uint8),
        number_of_returns=counts[pulse].astype(np.uint8),
        u=pulses.u[pulse], v=pulses.v[pulse],
        z=ground + rng.normal(0.0, HEIGHT_NOISE, m), ground=ground,
        kind=np.full(m, GROUND, dtype=np.uint8),
        tree=np.full(m, NO_TREE, dtype=np.uint32),
        building=np.full(m, -1, dtype=np.int64),
    )


def _roofs_and_walls(scene: Scene, targets: Targets, ret: Returns, rng: np.random.Generator) -> None:
    hit = targets.hit[ret.pulse]
    for target in (HIT_ROOF, HIT_WALL):
        sel = np.flatnonzero(hit == target)
        p = ret.pulse[sel]
        cells = targets.cell[p]
        eaves = _building(scene, "base", cells) + _building(scene, "height", cells)
        half_w, half_d = _building(scene, "half_w", cells), _building(scene, "half_d", cells)
        along, across = targets.along[p], targets.across[p]
        ret.kind[sel] = BUILDING
        ret.building[sel] = cells
        if target == HIT_ROOF:  # flat, or gabled with the ridge along the long side
            ret.z[sel] = eaves + _building(scene, "pitch", cells) * (half_d - np.abs(across)) \
                + rng.normal(0.0, HEIGHT_NOISE / 2, len(sel))
            continue
        # snap onto the nearer wall of the footprint, anywhere between the ground and the eaves
        to_end = np.abs(along) - half_w > np.abs(across) - half_d
        along = np.where(to_end, np.sign(along) * half_w, np.clip(along, -half_w, half_w))
        across = np.where(to_end, np.clip(across, -half_d, half_d), np.sign(across) * half_d)
        cos, sin = _building(scene, "cos", cells), _building(scene, "sin", cells)
        ret.u[sel] = _building(scene, "cu", cells) + along * cos - across * sin
        ret.v[sel] = _building(scene, "cv", cells) + along * sin + across * cos
        ret.ground[sel] = ground_height(scene.terrain, ret.u[sel], ret.v[sel])
        ret.z[sel] = _up_from(rng, ret.ground[sel], eaves)


def _up_from(rng: np.random.Generator, low: np.ndarray, high: np.ndarray) -> np.ndarray:
    """Heights drawn evenly from `low` up to `high`, and `low` itself where `high` lies below it
    (ground that rises above the eaves beside a wall, or above a crown's base where a slanted
    echo lands). One draw per height either way, so the random stream, and every cloud that
    never met such ground, stay as they were."""
    return rng.uniform(low, np.maximum(high, low))


def _noise(targets: Targets, ret: Returns, rng: np.random.Generator) -> None:
    hit = targets.hit[ret.pulse]
    for target, kind, low, high in ((HIT_LOW_NOISE, LOW_NOISE, -15.0, -1.0), (HIT_HIGH_NOISE, HIGH_NOISE, 60.0, 400.0)):
        sel = np.flatnonzero(hit == target)
        ret.z[sel] = ret.ground[sel] + rng.uniform(low, high, len(sel))
        ret.kind[sel] = kind


def _trees(scene: Scene, pulses: Pulses, targets: Targets, ret: Returns, rng: np.random.Generator) -> None:
    """Crown shell, crown inside, trunk and ground echoes of pulses that hit a tree."""
    sel = np.flatnonzero(targets.hit[ret.pulse] == HIT_TREE)
    p = ret.pulse[sel]
    cells, slots = targets.cell[p], targets.slot[p]
    t_ground = _tree(scene, "ground", cells, slots)
    top = t_ground + _tree(scene, "top", cells, slots)
    base = t_ground + _tree(scene, "base", cells, slots)
    rel = np.minimum(targets.distance[p] / _tree(scene, "radius", cells, slots), 1.0)
    ellipsoid_shell = (top + base) / 2 + (top - base) / 2 * np.sqrt(1.0 - rel * rel)
    cone_shell = top - (top - base) * rel
    shell = np.where(_tree(scene, "shape", cells, slots) == CONE, cone_shell, ellipsoid_shell)

    rn, nr = ret.return_number[sel], ret.number_of_returns[sel]
    roll = rng.random(len(sel))
    on_ground = (rn == nr) & (nr >= 2) & (roll < LAST_ON_GROUND_P)
    on_trunk = (rn > 1) & (rn < nr) & (roll < MIDDLE_ON_TRUNK_P)
    in_crown = ~on_ground & ~on_trunk
    depth = np.where(rn == 1, 0.0, rng.uniform(0.0, 1.0, len(sel)))
    z = shell - depth * (shell - base)

    # a slanted beam reaches deeper echoes further from the nadir; the trunk is where it is
    slant = np.tan(np.radians(pulses.scan_angle[p]))
    u = ret.u[sel] + np.where(on_ground, shell - t_ground, shell - z) * slant
    v = ret.v[sel]
    angle = rng.uniform(0.0, 2 * np.pi, len(sel))
    trunk_radius = _tree(scene, "trunk", cells, slots)
    u = np.where(on_trunk, _tree(scene, "u", cells, slots) + trunk_radius * np.cos(angle), u)
    v = np.where(on_trunk, _tree(scene, "v", cells, slots) + trunk_radius * np.sin(angle), v)
    u = np.clip(u, 0.0, np.nextafter(scene.side, 0.0))
    ground = ground_height(scene.terrain, u, v)
    z = np.where(on_trunk, _up_from(rng, ground, base), z)
    z = np.where(on_ground, ground + rng.normal(0.0, HEIGHT_NOISE, len(sel)), z)

    ret.u[sel], ret.v[sel], ret.z[sel], ret.ground[sel] = u, v, z, ground
    ret.kind[sel] = np.where(on_ground, GROUND, np.where(on_trunk, TRUNK, CROWN))
    ret.tree[sel] = np.where(on_ground, NO_TREE, _tree(scene, "id", cells, slots))

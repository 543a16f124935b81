"""From pulses to returns: what each pulse hits, how many echoes it gives, where they are.

A pulse over open ground or a roof gives one return; over a tree it gives one to four (the
crown shell first, then the crown inside or the trunk, the last often the ground below). A
few pulses are replaced by low noise (below ground) or high noise (far above). Echoes of a
slanted beam drift outward with depth, so a crown is not a stack of vertical lines.
"""

from dataclasses import dataclass

import numpy as np

from .flight import ALTITUDE, Pulses
from .scene import BUILDING_CELL, CELL, CONE, TREE_CELL, WALL_BAND, Scene, cell_of, terrain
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


def mean_returns(scene: Scene, rng: np.random.Generator, samples: int = 65536) -> float:
    """Expected returns per pulse over the scene, to size the flight plan for a point count."""
    u = rng.uniform(0.0, scene.side, samples)
    v = rng.uniform(0.0, scene.side, samples)
    on_tree = _tree_hit(scene, u, v)[0] >= 0
    tree_mean = float(np.dot(np.arange(1, 5), TREE_RETURNS_P))
    return 1.0 + (tree_mean - 1.0) * float(np.mean(on_tree))


@dataclass(frozen=True)
class Returns:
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


def _tree_hit(scene: Scene, u: np.ndarray, v: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """For each (u, v): slot of the nearest tree whose crown covers it (-1 for none), its cell and distance."""
    row, col = cell_of(scene, u, v)
    flat = row * scene.ncell + col
    slot = np.full(len(u), -1, dtype=np.int64)
    distance = np.zeros(len(u))
    candidates = np.flatnonzero(scene.cell_type[row, col] == TREE_CELL)
    if len(candidates) == 0:
        return slot, flat, distance
    tree = scene.tree
    cells = flat[candidates]
    du = u[candidates, None] - tree["u"].reshape(-1, tree["u"].shape[-1])[cells]
    dv = v[candidates, None] - tree["v"].reshape(-1, tree["v"].shape[-1])[cells]
    d2 = du * du + dv * dv
    radius = tree["radius"].reshape(-1, tree["radius"].shape[-1])[cells]
    d2 = np.where(d2 < radius * radius, d2, np.inf)
    nearest = np.argmin(d2, axis=1)
    best = d2[np.arange(len(candidates)), nearest]
    hit = np.isfinite(best)
    slot[candidates[hit]] = nearest[hit]
    distance[candidates[hit]] = np.sqrt(best[hit])
    return slot, flat, distance


def _tree_param(scene: Scene, name: str, flat: np.ndarray, slot: np.ndarray) -> np.ndarray:
    values = scene.tree[name]
    return values.reshape(-1, values.shape[-1])[flat, slot]


def _building_param(scene: Scene, name: str, flat: np.ndarray) -> np.ndarray:
    return scene.building[name].reshape(-1)[flat]


def trace(scene: Scene, pulses: Pulses, rng: np.random.Generator) -> Returns:
    n = len(pulses.u)
    u, v = pulses.u, pulses.v
    row, col = cell_of(scene, u, v)
    flat = row * scene.ncell + col
    hit = np.full(n, HIT_GROUND, dtype=np.uint8)

    # buildings: roof inside the footprint, wall in a thin band around it
    in_building = np.flatnonzero(scene.cell_type[row, col] == BUILDING_CELL)
    bflat = flat[in_building]
    cos, sin = _building_param(scene, "cos", bflat), _building_param(scene, "sin", bflat)
    du, dv = u[in_building] - _building_param(scene, "cu", bflat), v[in_building] - _building_param(scene, "cv", bflat)
    a, b = du * cos + dv * sin, -du * sin + dv * cos
    half_w, half_d = _building_param(scene, "half_w", bflat), _building_param(scene, "half_d", bflat)
    roof = (np.abs(a) < half_w) & (np.abs(b) < half_d)
    band = ~roof & (np.abs(a) < half_w + WALL_BAND) & (np.abs(b) < half_d + WALL_BAND)
    wall = band & (rng.random(len(in_building)) < WALL_P)
    hit[in_building[roof]] = HIT_ROOF
    hit[in_building[wall]] = HIT_WALL

    slot, _, distance = _tree_hit(scene, u, v)
    hit[slot >= 0] = HIT_TREE

    noise = rng.random(n)
    hit[noise < LOW_NOISE_P] = HIT_LOW_NOISE
    hit[(noise >= LOW_NOISE_P) & (noise < LOW_NOISE_P + HIGH_NOISE_P)] = HIT_HIGH_NOISE

    counts = np.ones(n, dtype=np.int64)
    on_tree = hit == HIT_TREE
    counts[on_tree] = 1 + np.searchsorted(np.cumsum(TREE_RETURNS_P), rng.random(np.count_nonzero(on_tree)),
                                          side="right")
    counts = np.minimum(counts, len(TREE_RETURNS_P))
    pulse = np.repeat(np.arange(n), counts)
    first = np.cumsum(counts) - counts
    return_number = (np.arange(len(pulse)) - first[pulse] + 1).astype(np.uint8)
    number_of_returns = counts[pulse].astype(np.uint8)
    m = len(pulse)

    pu, pv = u[pulse], v[pulse]
    ground = terrain(scene, u, v)[pulse]
    z = ground + rng.normal(0.0, HEIGHT_NOISE, m)
    kind = np.full(m, GROUND, dtype=np.uint8)
    tree_id = np.full(m, NO_TREE, dtype=np.uint32)
    building = np.full(m, -1, dtype=np.int64)
    hit_p = hit[pulse]

    # roofs and walls
    building_of_pulse = np.full(n, -1, dtype=np.int64)
    building_of_pulse[in_building] = bflat
    local_a = np.zeros(n)
    local_b = np.zeros(n)
    local_a[in_building], local_b[in_building] = a, b
    for target in (HIT_ROOF, HIT_WALL):
        sel = np.flatnonzero(hit_p == target)
        cells = building_of_pulse[pulse[sel]]
        base, height = _building_param(scene, "base", cells), _building_param(scene, "height", cells)
        hw, hd = _building_param(scene, "half_w", cells), _building_param(scene, "half_d", cells)
        la, lb = local_a[pulse[sel]], local_b[pulse[sel]]
        kind[sel] = BUILDING
        building[sel] = cells
        if target == HIT_ROOF:
            z[sel] = base + height + _building_param(scene, "pitch", cells) * (hd - np.abs(lb)) \
                + rng.normal(0.0, HEIGHT_NOISE / 2, len(sel))
            continue
        # snap onto the nearer wall of the footprint, anywhere between the ground and the eaves
        to_side = np.abs(la) - hw > np.abs(lb) - hd
        la = np.where(to_side, np.sign(la) * hw, np.clip(la, -hw, hw))
        lb = np.where(to_side, np.clip(lb, -hd, hd), np.sign(lb) * hd)
        c, s = _building_param(scene, "cos", cells), _building_param(scene, "sin", cells)
        pu[sel] = _building_param(scene, "cu", cells) + la * c - lb * s
        pv[sel] = _building_param(scene, "cv", cells) + la * s + lb * c
        wall_ground = terrain(scene, pu[sel], pv[sel])
        ground[sel] = wall_ground
        z[sel] = rng.uniform(wall_ground, base + height)

    sel = np.flatnonzero(hit_p == HIT_LOW_NOISE)
    z[sel] = ground[sel] - rng.uniform(1.0, 15.0, len(sel))
    kind[sel] = LOW_NOISE
    sel = np.flatnonzero(hit_p == HIT_HIGH_NOISE)
    z[sel] = ground[sel] + rng.uniform(60.0, 400.0, len(sel))
    kind[sel] = HIGH_NOISE

    _trace_trees(scene, pulses, rng, slot, flat, distance, pulse, return_number, number_of_returns,
                 hit_p, pu, pv, z, ground, kind, tree_id)
    return Returns(pulse, return_number, number_of_returns, pu, pv, z, ground, kind, tree_id, building)


def _trace_trees(scene: Scene, pulses: Pulses, rng: np.random.Generator, slot: np.ndarray, flat: np.ndarray,
                 distance: np.ndarray, pulse: np.ndarray, return_number: np.ndarray,
                 number_of_returns: np.ndarray, hit_p: np.ndarray, pu: np.ndarray, pv: np.ndarray,
                 z: np.ndarray, ground: np.ndarray, kind: np.ndarray, tree_id: np.ndarray) -> None:
    """Crown shell, crown inside, trunk and ground echoes of pulses that hit a tree (in place)."""
    sel = np.flatnonzero(hit_p == HIT_TREE)
    if len(sel) == 0:
        return
    p = pulse[sel]
    cells, slots = flat[p], slot[p]
    t_ground = _tree_param(scene, "ground", cells, slots)
    top = t_ground + _tree_param(scene, "top", cells, slots)
    base = t_ground + _tree_param(scene, "base", cells, slots)
    rel = np.minimum(distance[p] / _tree_param(scene, "radius", cells, slots), 1.0)
    ellipsoid_shell = (top + base) / 2 + (top - base) / 2 * np.sqrt(1.0 - rel * rel)
    cone_shell = top - (top - base) * rel
    shell = np.where(_tree_param(scene, "shape", cells, slots) == CONE, cone_shell, ellipsoid_shell)

    rn, nr = return_number[sel], number_of_returns[sel]
    roll = rng.random(len(sel))
    last = (rn == nr) & (nr >= 2)
    middle = (rn > 1) & (rn < nr)
    on_ground = last & (roll < LAST_ON_GROUND_P)
    on_trunk = middle & (roll < MIDDLE_ON_TRUNK_P)
    in_crown = ~on_ground & ~on_trunk

    depth = np.where(rn == 1, 0.0, rng.uniform(0.0, 1.0, len(sel)))
    tz = np.where(in_crown, shell - depth * (shell - base), 0.0)
    kind[sel[in_crown]] = CROWN
    tree_id[sel[~on_ground]] = _tree_param(scene, "id", cells, slots)[~on_ground]

    # a slanted beam reaches deeper echoes further from the nadir
    slant = np.tan(np.radians(pulses.scan_angle[p]))
    drift = np.where(in_crown, shell - tz, shell - t_ground) * slant
    pu[sel] += np.where(on_trunk, 0.0, drift)
    trunk = np.flatnonzero(on_trunk)
    angle = rng.uniform(0.0, 2 * np.pi, len(trunk))
    trunk_radius = _tree_param(scene, "trunk", cells[trunk], slots[trunk])
    pu[sel[trunk]] = _tree_param(scene, "u", cells[trunk], slots[trunk]) + trunk_radius * np.cos(angle)
    pv[sel[trunk]] = _tree_param(scene, "v", cells[trunk], slots[trunk]) + trunk_radius * np.sin(angle)
    kind[sel[trunk]] = TRUNK
    np.clip(pu, 0.0, np.nextafter(scene.side, 0.0), out=pu)

    g = terrain(scene, pu[sel], pv[sel])
    ground[sel] = g
    tz[on_trunk] = rng.uniform(g[on_trunk], base[on_trunk])
    tz[on_ground] = g[on_ground] + rng.normal(0.0, HEIGHT_NOISE, np.count_nonzero(on_ground))
    z[sel] = tz

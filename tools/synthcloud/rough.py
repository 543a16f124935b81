"""Rough airborne terrain with ground truth, made in memory: what tiled ground extraction must
get right at tile edges, which the gentle standard scene does not ask of it.

A hilly square with a terrace scarp (a steep rise of 12-18 m whose line wanders across the
square), a ravine with steep sides, flat-roofed buildings of 8-40 m on the plots between, and
stands of trees whose pulses give a first return in the crown and a last one on the ground.
Low noise lies 1-20 m below the ground, mostly alone, some in small clusters as multipath
makes it; high
noise lies 50-300 m above. Every point is a single return unless a crown took the first echo.
"""

from dataclasses import dataclass

import numpy as np

from .truth import BUILDING, CROWN, GROUND, HIGH_NOISE, LOW_NOISE

DENSITY = 4.0              # points per square metre
PLOT = 50.0                # metres between building plots
BUILDING_P = 0.35          # share of plots with a building
TREE_SHARE = 0.15          # share of pulses that meet a crown
TWO_ECHO_P = 0.6           # share of those that reach the ground too
HIGH_NOISE_SHARE = 0.001
CLUSTER_P = 0.2            # share of low noise spots that are multipath clusters
CLUSTER = 6                # points in such a cluster, at most


@dataclass(frozen=True)
class RoughTerrain:
    x: np.ndarray                  # (n,) float64 metres
    y: np.ndarray
    z: np.ndarray
    return_number: np.ndarray      # (n,) uint8
    number_of_returns: np.ndarray  # (n,) uint8
    kind: np.ndarray               # (n,) uint8 truth kind (synthcloud.truth)
    side: float


def ground_z(x: np.ndarray, y: np.ndarray, side: float) -> np.ndarray:
    """Hills, a terrace scarp whose line wanders, and a steep-sided ravine."""
    z = 6.0 * np.sin(x / 37.0) * np.cos(y / 29.0) + 0.08 * x + 0.05 * y
    edge = side * 0.45 + 20.0 * np.sin(y / 41.0)
    z += 15.0 / (1.0 + np.exp(-(x - edge) / 3.0))           # about 1.2 rise over run at its steepest
    ravine = np.abs(y - side * 0.3 - 15.0 * np.sin(x / 53.0))
    z -= np.clip(10.0 - 0.9 * ravine, 0.0, None)              # sides of 0.9
    return z


def rough_terrain(points: int, seed: int = 0, low_noise: float = 0.005, density: float = DENSITY) -> RoughTerrain:
    """`points` points at `density` per m²; `low_noise` is the share of low noise points."""
    rng = np.random.default_rng((seed, 7))
    side = float(np.sqrt(points / density))
    n_high = int(points * HIGH_NOISE_SHARE)
    n_low = int(points * low_noise)
    n_pulse = points - n_high - n_low
    # Two-echo pulses give two points: fewer pulses than points.
    n_tree = int(n_pulse * TREE_SHARE / (1.0 + TREE_SHARE * TWO_ECHO_P))
    n_two = int(n_tree * TWO_ECHO_P)
    n_single = n_pulse - n_tree - n_two

    x = rng.uniform(0.0, side, n_single + n_tree)
    y = rng.uniform(0.0, side, n_single + n_tree)
    g = ground_z(x, y, side)
    z = g + rng.normal(0.0, 0.03, x.size)
    kind = np.full(x.size, GROUND, np.uint8)

    roof = _roof_heights(rng, x, y, g, side)
    on_roof = ~np.isnan(roof)
    z[on_roof] = roof[on_roof] + rng.normal(0.0, 0.03, int(on_roof.sum()))
    kind[on_roof] = BUILDING

    crown = np.zeros(x.size, bool)
    crown[n_single:] = True
    crown &= ~on_roof
    z[crown] = g[crown] + rng.uniform(3.0, 22.0, int(crown.sum()))
    kind[crown] = CROWN
    rn = np.ones(x.size, np.uint8)
    nr = np.ones(x.size, np.uint8)
    # The first n_two crown pulses also reach the ground.
    two = np.flatnonzero(crown)[:n_two]
    nr[two] = 2
    gx, gy = x[two] + rng.normal(0.0, 0.05, two.size), y[two] + rng.normal(0.0, 0.05, two.size)
    gz = ground_z(gx, gy, side) + rng.normal(0.0, 0.03, two.size)

    lx, ly, lz = _low_noise(rng, n_low, side)
    hx, hy = rng.uniform(0.0, side, n_high), rng.uniform(0.0, side, n_high)
    hz = ground_z(hx, hy, side) + rng.uniform(50.0, 300.0, n_high)

    def cat(*parts):
        return np.concatenate(parts)

    return RoughTerrain(
        x=cat(x, gx, lx, hx), y=cat(y, gy, ly, hy), z=cat(z, gz, lz, hz),
        return_number=cat(rn, np.full(two.size, 2, np.uint8), np.ones(n_low + n_high, np.uint8)),
        number_of_returns=cat(nr, np.full(two.size, 2, np.uint8), np.ones(n_low + n_high, np.uint8)),
        kind=cat(kind, np.full(two.size, GROUND, np.uint8), np.full(n_low, LOW_NOISE, np.uint8),
                 np.full(n_high, HIGH_NOISE, np.uint8)),
        side=side)


def _roof_heights(rng: np.random.Generator, x: np.ndarray, y: np.ndarray, g: np.ndarray, side: float) -> np.ndarray:
    """Roof height of every point under a building footprint, NaN elsewhere: flat, above the
    highest ground at the footprint's corners, edge centres and centre."""
    plots = int(np.ceil(side / PLOT))
    has = rng.random((plots, plots)) < BUILDING_P
    half_w = rng.uniform(4.0, 20.0, (plots, plots))
    half_d = rng.uniform(4.0, 15.0, (plots, plots))
    height = rng.uniform(4.0, 25.0, (plots, plots))
    col = np.minimum((x // PLOT).astype(np.int64), plots - 1)
    row = np.minimum((y // PLOT).astype(np.int64), plots - 1)
    du = np.abs(x - (col + 0.5) * PLOT)
    dv = np.abs(y - (row + 0.5) * PLOT)
    inside = has[row, col] & (du < half_w[row, col]) & (dv < half_d[row, col])
    cu = (np.arange(plots)[None, :] + 0.5) * PLOT
    cv = (np.arange(plots)[:, None] + 0.5) * PLOT
    base = np.maximum.reduce([ground_z(cu + a * half_w, cv + b * half_d, side)
                              for a in (-1, 0, 1) for b in (-1, 0, 1)])
    top = np.where(inside, (base + height)[row, col], np.nan)
    return top


def _low_noise(rng: np.random.Generator, n: int, side: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Low points 1-20 m under the ground: mostly alone, some in clusters of 2..CLUSTER points
    within a metre."""
    sizes = []
    left = n
    while left > 0:
        k = int(rng.integers(2, CLUSTER + 1)) if rng.random() < CLUSTER_P else 1
        sizes.append(min(left, k))
        left -= sizes[-1]
    sizes_a = np.array(sizes, dtype=np.int64)
    cx, cy = rng.uniform(0.0, side, sizes_a.size), rng.uniform(0.0, side, sizes_a.size)
    depth = rng.uniform(1.0, 20.0, sizes_a.size)
    which = np.repeat(np.arange(sizes_a.size), sizes_a)
    x = cx[which] + rng.uniform(-0.5, 0.5, n)
    y = cy[which] + rng.uniform(-0.5, 0.5, n)
    z = ground_z(x, y, side) - depth[which] + rng.normal(0.0, 0.3, n)
    return x, y, z

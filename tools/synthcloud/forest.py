"""A terrestrial (SLAM-like) forest plot with ground truth, made in memory: the dense trunks
and crowns that tree segmentation needs, which an airborne scene does not give.

Trees stand on a jittered grid on gently sloping ground: a vertical trunk (a cylinder surface
of radius 0.12-0.3 m, sampled densely as a walking scanner sees it) under an ellipsoid crown
(sampled through its volume). Ground points carry class 2 and the rest class 1; `tree` holds
the planted tree of every trunk and crown point and NO_TREE for ground.
"""

from dataclasses import dataclass

import numpy as np

from .truth import NO_TREE

SPACING = 8.0              # metres between tree positions before jitter
GROUND_SHARE = 0.35        # share of points on the ground
TRUNK_SHARE = 0.30         # share on trunk surfaces; the rest in crowns
POINTS_PER_TREE = 6000     # the plot grows with the point count at this density


@dataclass(frozen=True)
class ForestPlot:
    xyz: np.ndarray             # (n, 3) float64 metres
    classification: np.ndarray  # (n,) uint8: 2 ground, 1 other
    tree: np.ndarray            # (n,) uint32 planted tree, NO_TREE for ground
    trees: int


def _ground_z(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    return 0.03 * x + 0.02 * y + 0.3 * np.sin(x / 9.0) * np.cos(y / 11.0)


def forest_plot(points: int, seed: int = 0) -> ForestPlot:
    rng = np.random.default_rng(seed)
    side_trees = max(1, int(np.ceil(np.sqrt(points / POINTS_PER_TREE))))
    trees = side_trees * side_trees
    side = side_trees * SPACING
    gx, gy = np.meshgrid(np.arange(side_trees), np.arange(side_trees), indexing="ij")
    tx = (gx.ravel() + 0.5) * SPACING + rng.uniform(-1.5, 1.5, trees)
    ty = (gy.ravel() + 0.5) * SPACING + rng.uniform(-1.5, 1.5, trees)
    radius = rng.uniform(0.12, 0.3, trees)
    height = rng.uniform(6.0, 14.0, trees)
    crown_base = height * rng.uniform(0.35, 0.55, trees)
    crown_r = rng.uniform(1.5, 3.0, trees)

    n_ground = int(points * GROUND_SHARE)
    n_trunk = int(points * TRUNK_SHARE)
    n_crown = points - n_ground - n_trunk

    gxy = rng.uniform(0.0, side, (n_ground, 2))
    ground = np.column_stack([gxy, _ground_z(gxy[:, 0], gxy[:, 1]) + rng.normal(0.0, 0.01, n_ground)])

    which = rng.integers(0, trees, n_trunk)
    angle = rng.uniform(0.0, 2 * np.pi, n_trunk)
    up = rng.uniform(0.0, 1.0, n_trunk) * crown_base[which]
    trunk_x = tx[which] + radius[which] * np.cos(angle)
    trunk_y = ty[which] + radius[which] * np.sin(angle)
    trunk = np.column_stack([trunk_x, trunk_y, _ground_z(tx[which], ty[which]) + up])

    owner = rng.integers(0, trees, n_crown)
    direction = rng.normal(size=(n_crown, 3))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    reach = np.cbrt(rng.uniform(0.0, 1.0, n_crown))
    half_h = (height[owner] - crown_base[owner]) / 2
    crown = np.column_stack([
        tx[owner] + direction[:, 0] * reach * crown_r[owner],
        ty[owner] + direction[:, 1] * reach * crown_r[owner],
        _ground_z(tx[owner], ty[owner]) + crown_base[owner] + half_h + direction[:, 2] * reach * half_h,
    ])

    xyz = np.concatenate([ground, trunk, crown])
    classification = np.concatenate([np.full(n_ground, 2, np.uint8), np.ones(n_trunk + n_crown, np.uint8)])
    tree = np.concatenate([np.full(n_ground, NO_TREE, np.uint32), which.astype(np.uint32), owner.astype(np.uint32)])
    order = rng.permutation(points)
    return ForestPlot(xyz[order], classification[order], tree[order], trees)

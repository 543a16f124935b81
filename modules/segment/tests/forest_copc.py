"""A generated forest plot as a COPC file, and scores of a segmentation against its truth."""

from pathlib import Path

import laspy
import numpy as np
from pointstages import Writer
from synthcloud import NO_TREE, ForestPlot, forest_plot

# Plane rectangular coordinates, as a real survey has them: far from zero.
ORIGIN = np.array([-10000.0, -30000.0, 35.0])


def write_forest(path: Path, points: int, seed: int = 1) -> ForestPlot:
    """The plot as COPC; GpsTime carries each point's index in the plot, to map file order back."""
    plot = forest_plot(points, seed)
    a = np.zeros(points, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Intensity", "u2"),
                                ("Classification", "u1"), ("GpsTime", "f8")])
    for axis, name in enumerate("XYZ"):
        a[name] = plot.xyz[:, axis] + ORIGIN[axis]
    a["Classification"] = plot.classification
    a["GpsTime"] = np.arange(points)
    Writer.copc(filename=str(path), scale_x=0.001, scale_y=0.001, scale_z=0.001).pipeline(a).execute()
    return plot


def plot_order(path: Path) -> np.ndarray:
    """Index in the plot of each point of the file, in file point order."""
    return laspy.read(path).gps_time.astype(np.int64)


def score(planted: np.ndarray, found: np.ndarray, nplanted: int, nfound: int) -> dict[str, float]:
    """Trees and points of a segmentation against the planted trees. `found` is the grown tree
    of every point (-1 for none), in plot order. Each found tree stands for the planted tree that
    holds most of its points."""
    both = (found >= 0) & (planted != NO_TREE)
    pairs, counts = np.unique(np.stack([found[both], planted[both].astype(np.int64)], 1), axis=0, return_counts=True)
    stands_for = np.full(nfound, -1, np.int64)
    if len(pairs):
        order = np.lexsort((-counts, pairs[:, 0]))
        firsts = np.ones(len(order), bool)
        firsts[1:] = pairs[order, 0][1:] != pairs[order, 0][:-1]
        stands_for[pairs[order, 0][firsts]] = pairs[order, 1][firsts]
    matched = np.unique(stands_for[stands_for >= 0])
    assigned = found >= 0
    right = np.zeros(len(found), bool)
    right[assigned] = stands_for[found[assigned]] == planted[assigned].astype(np.int64)
    return {
        "tree_precision": len(matched) / max(1, nfound),
        "tree_recall": len(matched) / nplanted,
        "point_precision": float(right[assigned].mean()) if assigned.any() else 0.0,
        "point_recall": float(right[planted != NO_TREE].mean()),
    }

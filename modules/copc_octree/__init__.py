"""The octree of a COPC file: the root cube and the node assignment, on the shared C++ core.

Both the builder (brandel) and the stage layer's COPC writer place points with it. Re-exports
only, after OpenMP's wait policy is set (before the core loads). The settings GRID and
MAX_NODE come from LV_GRID and LV_MAX_NODE, read once when the module is loaded.
"""
import openmp_wait

openmp_wait.sleep_when_idle()

from ._assign import Key, NodeAssignment, assign_nodes, assign_spans, choose_cube, thread_count
from ._errors import OctreeError
from ._settings import GRID, MAX_DEPTH, MAX_NODE

__all__ = [
    "GRID",
    "MAX_DEPTH",
    "MAX_NODE",
    "Key",
    "NodeAssignment",
    "OctreeError",
    "assign_nodes",
    "assign_spans",
    "choose_cube",
    "thread_count",
]

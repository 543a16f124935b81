"""COPC builder: octree cube and node assignment (C++ core shared with the stage layer).

Re-exports only. The settings GRID, MAX_NODE and TILE_POINTS come from LV_GRID,
LV_MAX_NODE and LV_TILE_POINTS, read once when the module is loaded.
"""
from ._errors import BrandelError
from ._octree import Key, NodeAssignment, assign_nodes, choose_cube
from ._settings import GRID, MAX_DEPTH, MAX_NODE, TILE_POINTS

__all__ = [
    "GRID",
    "MAX_DEPTH",
    "MAX_NODE",
    "TILE_POINTS",
    "BrandelError",
    "Key",
    "NodeAssignment",
    "assign_nodes",
    "choose_cube",
]

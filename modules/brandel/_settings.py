"""Build settings, read from the environment once, when brandel is loaded (the octree's own,
GRID, MAX_NODE and MAX_DEPTH, are copc_octree's).

A variable that is set must hold an integer text (as Python's int reads it); an empty or
malformed one makes loading fail with ValueError. The default applies only when the
variable is absent.
"""
import os

TILE_POINTS: int = int(os.environ.get("LV_TILE_POINTS", "2000000"))

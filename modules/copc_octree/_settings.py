"""Octree settings, read from the environment once, when copc_octree is loaded.

A variable that is set must hold an integer text (as Python's int reads it); an empty or
malformed one makes loading fail with ValueError. The default applies only when the
variable is absent.
"""
import os

GRID: int = int(os.environ.get("LV_GRID", "128"))
MAX_NODE: int = int(os.environ.get("LV_MAX_NODE", "100000"))
MAX_DEPTH: int = 16

"""Octree settings, read from the environment once, when copc_octree is loaded.

A variable that is set must hold a whole number in the range the core takes (LV_GRID: 1 to
GRID_MAX sampling cells per node side; LV_MAX_NODE: 0 to MAX_NODE_MAX points); anything else makes
loading fail with tool_settings.SettingError (a ValueError). The default applies only when
the variable is absent.
"""
import tool_settings

from . import _core

GRID: int = tool_settings.whole_number("LV_GRID", 128, most=_core.GRID_MAX)
MAX_NODE: int = tool_settings.whole_number("LV_MAX_NODE", 100000, least=0, most=_core.MAX_NODE_MAX)
MAX_DEPTH: int = 16

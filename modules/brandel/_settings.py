"""Build settings, read from the environment once, when brandel is loaded (the octree's own,
GRID, MAX_NODE and MAX_DEPTH, are copc_octree's).

A variable that is set must hold a whole number of at least 1; anything else makes loading
fail with tool_settings.SettingError (a ValueError). The default applies only when the
variable is absent.
"""
import tool_settings

TILE_POINTS: int = tool_settings.whole_number("LV_TILE_POINTS", 2000000)

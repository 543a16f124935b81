"""Tile spilling: a square tile grid over a COPC file, its points spilled into one record
file per tile, and tiles read back with a buffer of neighbouring points.

Re-exports only, after OpenMP's wait policy is set (before the core loads); each concern
lives in its own private module.
"""
import openmp_wait

openmp_wait.sleep_when_idle()

from ._columns import OFF_CLASS, OFF_INTENSITY, OFF_RETURNS, OFF_X, OFF_Y, OFF_Z, raw_i32, raw_returns, raw_u16, real_xyz
from ._grid import TILE_BENEFIT_MAX, TILE_POINTS, TileGrid, bbox3_from_layout, bbox_from_layout, check_quantum, plan_tiles
from ._region import Compose, Observe, region_records, spill_from_copc, tile_reach
from ._spill import REC, SPILL_OPEN_FILES, SpillWriter, raise_open_file_limit, read_tile

__all__ = [
    "OFF_CLASS", "OFF_INTENSITY", "OFF_RETURNS", "OFF_X", "OFF_Y", "OFF_Z",
    "REC", "SPILL_OPEN_FILES", "TILE_BENEFIT_MAX", "TILE_POINTS",
    "Compose", "Observe", "SpillWriter", "TileGrid",
    "bbox3_from_layout", "bbox_from_layout", "check_quantum", "plan_tiles", "raise_open_file_limit", "raw_i32", "raw_returns",
    "raw_u16", "read_tile", "region_records", "real_xyz", "spill_from_copc", "tile_reach",
]

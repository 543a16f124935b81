"""COPC builder: point records in an output frame, spatial-reference records, tile splitting
and the single-pass and tiled builds, on the octree of copc_octree (shared with the stage layer).

Re-exports only, after OpenMP's wait policy is set (before the core loads). The octree's
functions and settings (GRID, MAX_NODE, MAX_DEPTH) are copc_octree's, with its refusals
raised as BrandelError; TILE_POINTS comes from LV_TILE_POINTS, read once when the module is
loaded.
"""
import openmp_wait

openmp_wait.sleep_when_idle()

from ._build import build_from_las, build_from_las_tiled, start_workers_ahead
from ._errors import BrandelError
from ._frame import MERGE_SCALE, Frame, FrameRefused, FrameTooWide, InputFacts, PointsOutsideFrame, header_facts, plan_frame
from ._octree import GRID, MAX_DEPTH, MAX_NODE, Key, NodeAssignment, assign_nodes, choose_cube
from ._records import _quantize, records_in_frame, xyz_from_records
from ._settings import TILE_POINTS
from ._survey import point_facts
from ._srs import _FAUX_SRS, GEOKEY_VLR_RECORD_ID, GK_PROJECTED, GK_VERTICAL, _epsg_srs, _geokey, _proj_params, _srs_vlrs
from ._tiles import OPEN_TILES_MAX, _ensure_las, tile_las

__all__ = [
    "GEOKEY_VLR_RECORD_ID",
    "GK_PROJECTED",
    "GK_VERTICAL",
    "GRID",
    "MERGE_SCALE",
    "MAX_DEPTH",
    "MAX_NODE",
    "OPEN_TILES_MAX",
    "TILE_POINTS",
    "BrandelError",
    "Frame",
    "FrameRefused",
    "FrameTooWide",
    "InputFacts",
    "PointsOutsideFrame",
    "Key",
    "NodeAssignment",
    "_FAUX_SRS",
    "_ensure_las",
    "_epsg_srs",
    "_geokey",
    "_proj_params",
    "_quantize",
    "_srs_vlrs",
    "assign_nodes",
    "build_from_las",
    "build_from_las_tiled",
    "choose_cube",
    "header_facts",
    "plan_frame",
    "point_facts",
    "records_in_frame",
    "start_workers_ahead",
    "tile_las",
    "xyz_from_records",
]

"""Point processing operations, the back end of process.py: ground extraction (SMRF or CSF,
optionally after ELM), noise removal, duplicate thinning and baking of the edit log, over
the whole file or tile by tile, writing a new COPC file or an overlay.

Re-exports only; each concern lives in its own private module.
"""
from ._constants import (
    ALIGN_ON, DENOISE_MIN_K, DENOISE_RADIUS, DT_TILE, ELM_MARK, GROUND_CLASS, GROUND_CSF_BUFFER_CELLS,
    GROUND_WINDOW_DEFAULT, HIGH_NOISE_CLASS, NOISE_CLASS, TILES_ON,
)
from ._args import USAGE, parse_args
from ._bake import run_bake
from ._dedup import run_dedup
from ._errors import ParamError
from ._filters_tiled import run_denoise_tiled, run_ground_tiled
from ._input import bake_edits, compose_input_classification, write_overlay_output
from ._main import main
from ._stages import ground_stages, op_filters
from ._tile_runs import ror_sentinels, run_stages_on_points
from ._tiled import classify_tiled, make_compose, spill_workdir

__all__ = [
    "ALIGN_ON", "DENOISE_MIN_K", "DENOISE_RADIUS", "DT_TILE", "ELM_MARK", "GROUND_CLASS", "GROUND_CSF_BUFFER_CELLS",
    "GROUND_WINDOW_DEFAULT", "HIGH_NOISE_CLASS", "NOISE_CLASS", "TILES_ON", "USAGE", "ParamError",
    "bake_edits", "classify_tiled", "compose_input_classification", "ground_stages", "main",
    "make_compose", "op_filters", "parse_args", "ror_sentinels", "run_bake", "run_dedup", "run_denoise_tiled",
    "run_ground_tiled", "run_stages_on_points", "spill_workdir", "write_overlay_output",
]

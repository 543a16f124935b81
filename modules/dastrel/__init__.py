"""Export with edits applied: the back end of apply_edits.py.

Every point of a project's COPC file gets its class after the classification overlay and
the edit log; deleted (64) and duplicate (65) points are dropped unless kept; the result is
written as COPC (node by node, same octree), or as LAS, LAZ or E57 (streamed in chunks), with a
class-count sidecar beside it; COPC through the stage layer's writer (the whole cloud in memory)
when LV_COPC_PDAL is set.

Re-exports only; each concern lives in its own private module.
"""
import numpy  # noqa: F401  (loaded with the module, as the tool's start-up expects)
import pointstages  # noqa: F401
import tavrel

from ._args import parse_args
from ._classes import CHUNK, compute_effective_class
from ._copc_transcode import export_copc_transcode
from ._e57_stream import export_e57_streaming
from ._errors import ExportError
from ._files import basename
from ._las_stream import WKT_VLR_RECORD_ID, _build_out_header, export_las_laz_streaming
from ._main import main

DELETE_CLASS: int = tavrel.DELETE_CLASS
DUPLICATE_CLASS: int = tavrel.DUPLICATE_CLASS

__all__ = [
    "CHUNK",
    "DELETE_CLASS",
    "DUPLICATE_CLASS",
    "WKT_VLR_RECORD_ID",
    "ExportError",
    "_build_out_header",
    "basename",
    "compute_effective_class",
    "export_copc_transcode",
    "export_e57_streaming",
    "export_las_laz_streaming",
    "main",
    "parse_args",
]

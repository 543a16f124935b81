"""Tree segmentation: cuts the points that stand above the ground into pieces grouped into
trees, and writes the segment file ("PCSG") that piece selection reads.

Re-exports only, after OpenMP's wait policy is set (before the core loads); each concern
lives in its own private module.
"""
import openmp_wait

openmp_wait.sleep_when_idle()

from ._graph import _bfs, _cap_split, _components, _csr, _grid_edges, _vkeys
from ._input import read_points
from ._progress import _log, _peak_mb
from ._run import run
from ._seg_file import write_seg
from ._settings import (
    DEFAULTS,
    DEM_CELL,
    FOOT_PAD,
    GRAINS,
    LOW_Z,
    NONE,
    SENSORS,
    SKIP_CLASSES,
    TRUNK_MAX_W,
    TRUNK_UP_Z,
    TRUNK_Z,
    settings,
)
from ._trees import _build_pieces, segment

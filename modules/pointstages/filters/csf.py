"""filters.csf: ground by the cloth simulation filter (Zhang et al., 2016).

PDAL: https://pdal.io/en/stable/stages/filters.csf.html. The points taken (`where`, not in the
`ignore` range, of the `returns` kinds) are turned upside down and a cloth of particles
`resolution` apart falls onto them for at most `iterations` steps of `step`, held together by
constraints of strength `rigidness`; with `smooth`, cloth patches on steep slopes are pinned to
the ground where neighbouring particles differ by less than `hdiff`. A point within `threshold`
of the cloth is ground (class 2), any other point taken gets class 1; points not taken keep
their class. Nothing is printed and no file is written.
The cloth, and so the ground set, is the one the authors' library (PyPI cloth-simulation-filter
1.1.7) makes on one thread, whatever the thread count here (the library's own threaded sweep
races): the rows of each step's sweep run as a wavefront in the library's order. The rows wait
on each other, so the team takes only processors no other program is running on. Differences: a particle with no point in its row or column takes the height of the
nearest filled particle (the library walks its constraint lists); points with a coordinate that
is not finite are left out; no points to take leaves the view unchanged; a cloth of more than
MAX_GRID_CELLS particles is refused; `anchor_x`, `anchor_y` lay the particles on the grid through a
point (selection/taken.py), and `anchor_z` lets the cloth start above a lower height than the
points' lowest: a part of a cloud given the whole cloud's lowest height falls as the whole
cloth does.
"""
from __future__ import annotations

import numpy as np

from .._core import TiledCloth, csf_ground
import math

from .._stage import Option
from ..selection.ground import GroundFilter
from ..selection.taken import MAX_GRID_CELLS, THREADS, anchor


class CsfFilter(GroundFilter):
    NAME = "filters.csf"
    OPTIONS = (
        Option("resolution", "float", 1.0, "spacing of the cloth's particles"),
        Option("threshold", "float", 0.5, "largest distance of a ground point from the cloth"),
        Option("hdiff", "float", 0.3, "height difference slope smoothing still joins"),
        Option("step", "float", 0.65, "time step of the simulation"),
        Option("rigidness", "int", 3, "cloth rigidness: 1 steep, 2 relief, 3 flat"),
        Option("iterations", "int", 500, "most simulation steps"),
        Option("smooth", "bool", True, "smooth slopes after the simulation"),
        Option("anchor_z", "float", math.nan, "height the cloth starts above, when below the points (default: their lowest)"),
    )
    POSITIVE = ("resolution", "step")
    NON_NEGATIVE = ("threshold", "hdiff")
    COUNTS = (("rigidness", 0), ("iterations", 0))

    def ground(self, x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
        o = self.options
        return csf_ground(x, y, z, resolution=o["resolution"], threshold=o["threshold"], hdiff=o["hdiff"],
                          step=o["step"], rigidness=o["rigidness"], iterations=o["iterations"], smooth=o["smooth"],
                          max_cells=MAX_GRID_CELLS, threads=THREADS, anchor_z=o["anchor_z"], **anchor(o))

    def tiled(self, bounds: tuple[float, float, float, float, float, float]) -> TiledCloth:
        """The cloth of this filter over a cloud given in parts, whose points taken have `bounds`
        (min x, y, z, max x, y, z): `ground` gives every part's points as this filter gives
        them on the whole; refused (ValueError) beyond MAX_GRID_CELLS particles."""
        o = self.options
        return TiledCloth(*bounds, resolution=o["resolution"], threshold=o["threshold"], hdiff=o["hdiff"],
                          step=o["step"], rigidness=o["rigidness"], iterations=o["iterations"], smooth=o["smooth"],
                          max_cells=MAX_GRID_CELLS, threads=THREADS)


STAGE = CsfFilter

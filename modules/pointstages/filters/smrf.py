"""filters.smrf: ground by the simple morphological filter (Pingel, Clarke and McBride, 2013).

PDAL: https://pdal.io/en/stable/stages/filters.smrf.html. Of the points taken (`where`, not in
the `ignore` range, of the `returns` kinds), the lowest point of each `cell` makes a surface;
empty cells are filled with the mean of the eight nearest filled cells; low outliers are found
by opening the upturned surface (slope 5, one cell). With a `cut`, net cutting follows: the
surface, its low outliers filled, is opened by a diamond of `cut` radius, which takes off what
stands on less than that (large buildings beyond the `window`), and the filter goes on with it.
Object cells come from progressive opening up to `window` with the height threshold
`slope` × cell × radius; the surface without both is filled again, and a point is ground
(class 2) when it lies within `threshold` + `scalar` × local slope of that surface, else it gets
class 1. Points not taken keep their class. With a `dir`, the intermediate rasters are written
there as GeoTIFFs ("zimin.tif" lowest surface, "zilow.tif" low outlier cells, "zinet.tif" the
cut surface, "ziobj.tif" object cells, "zipro.tif" provisional surface; 1 marks a cell in the
masks), each replaced whole.
Differences: the surface is interpolated bilinearly between cell centres; the structuring
element of every opening, the cut's included, is the diamond (four-neighbour steps) and `cut` is
its radius; `dir` must name an existing folder (refused before any work otherwise), its rasters
carry the points' spatial reference only as EPSG codes (none without codes) and are not written
when no point is taken; points with a coordinate that is not finite are left out; no points to
take leaves the view unchanged instead of failing; a raster of more than MAX_GRID_CELLS cells is
refused; `anchor_x`, `anchor_y` lay the cells on the grid through a point (selection/taken.py).
"""
from __future__ import annotations

import os

import numpy as np

from .._core import TiledSmrf, smrf_ground
from .._stage import Option
from .._view import View
from ..selection.ground import GroundFilter
from ..selection.taken import MAX_GRID_CELLS, THREADS, anchor
from ..srs.geotiff import crs_of, write_geotiff

RASTERS = ("zimin", "zilow", "zinet", "ziobj", "zipro")


class SmrfFilter(GroundFilter):
    NAME = "filters.smrf"
    OPTIONS = (
        Option("cell", "float", 1.0, "cell size of the surface"),
        Option("cut", "float", 0.0, "radius of the net opening that removes large buildings (0: none)"),
        Option("dir", "str", "", "folder for the intermediate rasters (empty: none written)"),
        Option("scalar", "float", 1.25, "weight of the local slope in the ground threshold"),
        Option("slope", "float", 0.15, "terrain slope (rise over run) kept as ground"),
        Option("threshold", "float", 0.5, "fixed part of the ground threshold"),
        Option("window", "float", 18.0, "largest opening radius"),
    )
    POSITIVE = ("cell", "window")
    NON_NEGATIVE = ("cut", "scalar", "slope", "threshold")

    def prepare(self) -> None:
        super().prepare()
        folder = self.options["dir"]
        if folder and not os.path.isdir(folder):
            raise self.error(f"option 'dir': '{folder}' is not an existing folder")
        self._srs = ""

    def filter(self, view: View, where: np.ndarray | None) -> View:
        self._srs = view.srs  # the rasters' spatial reference
        return super().filter(view, where)

    def ground(self, x: np.ndarray, y: np.ndarray, z: np.ndarray) -> np.ndarray:
        o = self.options
        rasters: dict | None = {} if o["dir"] else None
        flags = smrf_ground(x, y, z, cell=o["cell"], slope=o["slope"], window=o["window"], threshold=o["threshold"],
                            scalar=o["scalar"], max_cells=MAX_GRID_CELLS, threads=THREADS, cut=o["cut"],
                            rasters=rasters, **anchor(o))
        if rasters:
            self._write(rasters)
        return flags

    def tiled(self, bounds: tuple[float, float, float, float, float, float]) -> TiledSmrf:
        """The surface of this filter over a cloud given in parts, whose points taken have `bounds`
        (min x, y, z, max x, y, z): `ground` gives every part's points as this filter gives
        them on the whole; refused (ValueError) beyond MAX_GRID_CELLS cells. No rasters are
        written."""
        o = self.options
        return TiledSmrf(bounds[0], bounds[1], bounds[3], bounds[4], cell=o["cell"], slope=o["slope"],
                         window=o["window"], threshold=o["threshold"], scalar=o["scalar"], cut=o["cut"],
                         max_cells=MAX_GRID_CELLS, threads=THREADS)

    def _write(self, rasters: dict) -> None:
        crs = crs_of(self._srs)
        for name in RASTERS:
            if name not in rasters:
                continue
            path = os.path.join(self.options["dir"], f"{name}.tif")
            try:
                write_geotiff(path, rasters[name], rasters["min_x"], rasters["min_y"], rasters["cell"], crs)
            except OSError as e:
                raise self.error(f"option 'dir': cannot write '{path}': {e.strerror or e}") from None


STAGE = SmrfFilter

"""synthcloud: synthetic airborne point clouds with ground truth, for tests and benchmarks.

A scene of gently hilly terrain with a few planar ramps, box buildings (flat or gabled roofs,
some wall hits), trees (a trunk cylinder under an ellipsoid or cone crown, one to four
returns per pulse), low noise below the ground, isolated high noise far above it, and exact
duplicate points (same X/Y/Z; half of them with every attribute the same too). Pulses follow
north-south flight strips with zigzag scan lines, so GPS time rises in file order and point
source ids name the strips. Classification is left 1 (unclassified): the truth is kept beside
the file.

Point formats 0-8 as LAS or LAZ by the file name (.las / .laz): formats 0-3 in LAS 1.2, 4-5 in
LAS 1.3, 6-8 in LAS 1.4 (and 0-5 in LAS 1.4 when WKT is asked for). RGB and NIR are filled
where the format has them; `extra_bytes=True` adds float32 "height" (above the terrain) and
uint8 "label" (the truth kind). Coordinates are in Japan Plane Rectangular CS IX (EPSG:6677,
from easting -10000, northing -30000) with scale 0.001 or 0.01; the spatial reference is a WKT
record (`crs="wkt"`, the default for formats 6-8, optionally compound with JGD2011 heights,
EPSG:6695, by `vertical=True`) or GeoTIFF keys (`crs="geotiff"`, the default for 0-5), or none.

Any size is streamed: points are made in fixed blocks of pulses (each block seeded on its own,
a few made ahead on worker threads) and handed to laspy/lazrs at most `chunk_points` at a
time, so memory stays bounded (well under 1 GB) whatever the total. The same seed and
arguments give the same bytes, whatever `chunk_points`.

Ground truth, beside "<output>":
- "<output>.truth.npy": one record per point, in file order, dtype `TRUTH_DTYPE`:
  `kind` uint8 (0 ground, 1 building, 2 trunk, 3 crown, 4 low noise, 5 high noise; names in
  `KIND_NAMES`), `tree` uint32 (tree id from 0 for trunk and crown points, 0xFFFFFFFF for
  none), `duplicate_of` int64 (index of the point this one exactly repeats in X/Y/Z, always
  earlier in the file; -1 for an original).
- "<output>.truth.json": the summary `generate` returns: points, format, version, seed,
  arguments, CRS (kind, EPSG code, name), counts per kind name, duplicates, number of trees in
  the scene, scene side and origin, bounds.

A terrestrial forest plot for tree segmentation (dense trunks and crowns, tree truth per point)
is made in memory by `forest_plot(points, seed)` (forest.py); rough airborne terrain (a scarp, a
ravine, flat-roofed buildings, trees, low and high noise) with per-point truth kinds by
`rough_terrain(points, seed, low_noise, density)` (rough.py).

Python: `from synthcloud import generate; generate("a.laz", 1_000_000, fmt=7, seed=1)`
(tools/ is on the test path via pytest.ini). Command line, from the repository root:
`.venv/bin/python3 tools/synthcloud OUTPUT.laz --points N [--format F] [--seed S]
[--extra-bytes] [--crs wkt|geotiff|none] [--vertical] [--scale 0.01] [--chunk-points C]`;
it prints the summary as one JSON line.
"""

from .errors import SynthCloudError
from .forest import ForestPlot, forest_plot
from .generate import generate
from .rough import RoughTerrain, rough_terrain
from .truth import KIND_NAMES, NO_TREE, NOT_DUPLICATE, TRUTH_DTYPE, truth_paths

__all__ = ["ForestPlot", "KIND_NAMES", "NO_TREE", "NOT_DUPLICATE", "RoughTerrain", "TRUTH_DTYPE", "SynthCloudError",
           "forest_plot", "generate", "rough_terrain", "truth_paths"]

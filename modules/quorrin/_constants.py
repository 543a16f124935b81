"""Class codes, defaults and the switches read once when the module loads."""
import os

import numpy as np

GROUND_CLASS: int = 2
NOISE_CLASS: int = 7
HIGH_NOISE_CLASS: int = 18
TILES_ON: bool = os.environ.get("LV_PROC_TILES", "1") != "0"
DENOISE_RADIUS: float = 1.0
DENOISE_MIN_K: int = 5
# One point of a per-tile stage run; GpsTime carries the row's own index through the stages. The
# spare last byte takes the stage list's OrigClass without copying the points.
DT_TILE = np.dtype({"names": ["X", "Y", "Z", "Classification", "ReturnNumber", "NumberOfReturns", "GpsTime"],
                    "formats": ["<f8", "<f8", "<f8", "u1", "u1", "u1", "<f8"],
                    "offsets": [0, 8, 16, 24, 25, 26, 27], "itemsize": 36})
GROUND_WINDOW_DEFAULT: float = 18.0
GROUND_CSF_BUFFER_CELLS: float = 24.0
GROUND_SMRF_REACH_WINDOWS: float = 3.0
ALIGN_ON: bool = os.environ.get("LV_PROC_ALIGN", "1") != "0"
ELM_MARK: int = 100
# Rows of a tile array filled, or compared with their own number, a block at a time: every
# field of a block while it is in cache, and no temporaries the size of the array.
BLOCK_ROWS: int = 1 << 15

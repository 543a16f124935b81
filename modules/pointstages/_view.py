"""`View`: the points travelling between stages, below both the stages and the pipeline."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np


@dataclass
class View:
    """Points travelling between stages: one structured array plus what PDAL carries beside it.

    `srs` is the WKT of the points' spatial reference ("" for none); `las` holds header facts a
    LAS-family reader forwards to writers (scale/offset per axis, minor_version, dataformat_id).
    """

    array: np.ndarray
    srs: str = ""
    las: dict[str, Any] = field(default_factory=dict)

"""Edit-log builders and a point block that both drivers can take.

The camera is an identity view with an orthographic identity projection on a
100 x 100 viewport, so a point (x, y, z) lands at sx = 50x + 50, sy = 50 - 50y with
depth -z; SQUARE spans |x| <= 0.5 and |y| <= 0.5. Coordinates are multiples of 0.25
so that the raw records (scale 0.25) hold them exactly.
"""

from dataclasses import dataclass
from typing import Any

import numpy as np

IDENTITY = [1.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
# Looks down -z: cw = -vz, the depth in front of the camera.
PERSPECTIVE = [1.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0]
SQUARE = [[25.0, 25.0], [75.0, 25.0], [75.0, 75.0], [25.0, 75.0]]
ORIGIN = (1000.0, 2000.0, 30.0)
SCALE = (0.25, 0.25, 0.25)
OFFSET = (1000.0, 2000.0, 30.0)


def lasso(op: str = "add", polygon: list[list[float]] = SQUARE, **extra: Any) -> dict[str, Any]:
    return {"op": op, "view": IDENTITY, "proj": IDENTITY, "width": 100, "height": 100,
            "polygon": polygon, **extra}


@dataclass
class Block:
    """n points as origin-relative (x, y, z), intensity and class."""

    x: np.ndarray
    y: np.ndarray
    z: np.ndarray
    intensity: np.ndarray
    classes: np.ndarray

    @classmethod
    def of(cls, rows: list[tuple[float, float, float, int, int]]) -> "Block":
        a = np.array(rows, dtype=np.float64).reshape(-1, 5)
        return cls(a[:, 0].copy(), a[:, 1].copy(), a[:, 2].copy(), a[:, 3].copy(),
                   a[:, 4].astype(np.uint8))

    def f64_args(self, classes: np.ndarray) -> dict[str, Any]:
        return {"X": self.x + ORIGIN[0], "Y": self.y + ORIGIN[1], "Z": self.z + ORIGIN[2],
                "I": self.intensity.copy(), "C": classes,
                "orix": ORIGIN[0], "oriy": ORIGIN[1], "oriz": ORIGIN[2]}

    def raw_args(self, classes: np.ndarray) -> dict[str, Any]:
        def record(v: np.ndarray, axis: int) -> np.ndarray:
            return np.round((v + ORIGIN[axis] - OFFSET[axis]) / SCALE[axis]).astype(np.int32)

        return {"Xr": record(self.x, 0), "Yr": record(self.y, 1), "Zr": record(self.z, 2),
                "scx": SCALE[0], "scy": SCALE[1], "scz": SCALE[2],
                "ofx": OFFSET[0], "ofy": OFFSET[1], "ofz": OFFSET[2],
                "Iarr": self.intensity.astype(np.uint16), "C": classes,
                "orix": ORIGIN[0], "oriy": ORIGIN[1], "oriz": ORIGIN[2]}

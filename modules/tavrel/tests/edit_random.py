"""Seeded random edit logs and point clouds for the differential tests.

Cameras look at the cloud from a random side (perspective or orthographic), so
lassos, depth bands and clip boxes select real parts of it, and some points lie
behind the eye.
"""

from dataclasses import dataclass
from typing import Any

import numpy as np

from edit_cases import _look_at, _perspective

OFFSET = (321000.0, 4567000.0, 40.0)


@dataclass
class Cloud:
    Xr: np.ndarray
    Yr: np.ndarray
    Zr: np.ndarray
    sc: tuple[float, float, float]
    of: tuple[float, float, float]
    Iu: np.ndarray
    C: np.ndarray
    seg: np.ndarray
    origin: list[float]

    def real(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """float64 coordinates by the kernel's own conversion: raw * scale, then + offset."""
        X = self.Xr.astype(np.float64) * self.sc[0] + self.of[0]
        Y = self.Yr.astype(np.float64) * self.sc[1] + self.of[1]
        Z = self.Zr.astype(np.float64) * self.sc[2] + self.of[2]
        return X, Y, Z, self.Iu.astype(np.float64)


def random_cloud(rng: np.random.Generator, n: int) -> Cloud:
    """Points sorted along x so that consecutive blocks are compact, as in a COPC node."""
    Xr = np.sort(rng.integers(-30000, 30000, n)).astype(np.int32)
    Yr = rng.integers(-30000, 30000, n).astype(np.int32)
    Zr = rng.integers(-8000, 8000, n).astype(np.int32)
    sc = (0.001, -0.001 if rng.random() < 0.3 else 0.001, 0.001)
    origin = [OFFSET[0] + float(rng.uniform(-5, 5)), OFFSET[1] + float(rng.uniform(-5, 5)), OFFSET[2]]
    return Cloud(
        Xr, Yr, Zr, sc, OFFSET,
        rng.integers(0, 65536, n).astype(np.uint16),
        rng.choice(np.array([0, 1, 2, 6, 7], dtype=np.uint8), n),
        rng.integers(0, 12, n).astype(np.uint32),
        origin,
    )  # fmt: skip


def random_camera(rng: np.random.Generator) -> dict[str, Any]:
    eye = rng.uniform(-60, 60, 3)
    eye[2] = rng.uniform(-20, 80)
    target = rng.uniform(-10, 10, 3)
    view = _look_at(eye, target, np.array([0.0, 0.0, 1.0]))
    width, height = float(rng.integers(400, 1600)), float(rng.integers(300, 1000))
    if rng.random() < 0.25:
        half = float(rng.uniform(20, 60))
        aspect = width / height
        m = np.diag([1.0 / (half * aspect), 1.0 / half, -2.0 / 500.0, 1.0])
        m[2, 3] = -1.0
        proj = [float(v) for v in m.T.reshape(16)]
    else:
        proj = _perspective(float(rng.uniform(30, 90)), width / height, 0.1, 1000.0)
    depth = float(np.linalg.norm(eye - target))
    return {"view": view, "proj": proj, "width": width, "height": height, "_depth": depth}


def random_polygon(rng: np.random.Generator, width: float, height: float) -> list[list[float]]:
    k = int(rng.integers(3, 40))  # short polygons and long ones (the kernel walks them differently)
    cx, cy = rng.uniform(0.2, 0.8) * width, rng.uniform(0.2, 0.8) * height
    angles = np.sort(rng.uniform(0, 2 * np.pi, k))
    radius = rng.uniform(0.05, 0.45, k) * width
    return [[float(cx + r * np.cos(a)), float(cy + r * np.sin(a))] for a, r in zip(angles, radius)]


def random_op(rng: np.random.Generator, with_seg: bool) -> dict[str, Any]:
    kinds = ["add", "add", "add", "sub", "sub", "invert", "all", "paint"] + (["seg"] if with_seg else [])
    kind = str(rng.choice(kinds))
    if kind == "seg":
        op: dict[str, Any] = {"op": "seg", "ids": [int(v) for v in rng.choice(12, int(rng.integers(0, 5)), replace=False)]}
        if rng.random() < 0.5:
            op["mode"] = "sub"
        return op
    op = {"op": kind}
    if kind not in ("invert", "all") or rng.random() < 0.5:
        cam = random_camera(rng)
        depth = cam.pop("_depth")
        op.update(cam)
        op["polygon"] = random_polygon(rng, cam["width"], cam["height"])
        if rng.random() < 0.3:
            op["bandNear"] = float(depth * rng.uniform(0.5, 1.0))
        if rng.random() < 0.3:
            op["bandFar"] = float(depth * rng.uniform(1.0, 1.5))
        if rng.random() < 0.2:
            op["intMin"] = float(rng.integers(0, 30000))
        if rng.random() < 0.2:
            op["intMax"] = float(rng.integers(30000, 65536))
    if rng.random() < 0.2:
        centre = rng.uniform(-15, 15, 3)
        half = rng.uniform(5, 25, 3)
        m = np.diag(np.append(0.5 / half, 1.0))
        m[:3, 3] = -0.5 * centre / half
        op["clip"] = [float(v) for v in m.T.reshape(16)]
    if rng.random() < 0.3:
        op["excludeClasses"] = [int(v) for v in rng.choice([0, 1, 2, 6, 7, 9], int(rng.integers(1, 3)), replace=False)]
    return op


def random_log(rng: np.random.Generator, with_seg: bool = False) -> list[dict[str, Any]]:
    groups = []
    for _ in range(int(rng.integers(1, 5))):
        target = int(rng.choice([2, 6, 7, 9, 64, int(rng.integers(0, 256))]))
        groups.append({"targetClass": target, "ops": [random_op(rng, with_seg) for _ in range(int(rng.integers(1, 4)))]})
    return groups

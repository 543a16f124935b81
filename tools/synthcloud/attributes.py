"""Plausible sensor attributes per return: intensity, colour and near infrared by what was hit."""

import numpy as np

from .scene import Scene
from .truth import BUILDING, CROWN, GROUND, HIGH_NOISE, KIND_NAMES, LOW_NOISE, NO_TREE, TRUNK

# per kind: intensity mean and spread (12-bit sensor counts), RGB (8-bit), NIR (8-bit)
INTENSITY = np.array([[900, 250], [1900, 300], [800, 150], [650, 180], [300, 200], [200, 150]], dtype=np.float64)
RGB = np.array([[120, 110, 80], [150, 150, 155], [90, 70, 50], [60, 120, 50], [40, 40, 40], [230, 230, 240]],
               dtype=np.float64)
NIR = np.array([80, 50, 70, 200, 30, 30], dtype=np.float64)
assert len(INTENSITY) == len(RGB) == len(NIR) == len(KIND_NAMES)


def _to_16bit(value: np.ndarray) -> np.ndarray:
    """8-bit-scale values to the 16-bit range LAS colour uses."""
    return (np.clip(value, 0.0, 255.0) * 257.0).astype(np.uint16)


def intensity(kind: np.ndarray, return_number: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Normalised to 16 bits; later echoes of a split beam are weaker."""
    mean, spread = INTENSITY[kind, 0], INTENSITY[kind, 1]
    value = (mean + spread * rng.standard_normal(len(kind))) / np.maximum(return_number, 1) ** 0.5
    return (np.clip(value, 1.0, 4095.0) * 16.0).astype(np.uint16)


def colour(scene: Scene, kind: np.ndarray, u: np.ndarray, v: np.ndarray, tree: np.ndarray,
           building: np.ndarray, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Red, green, blue and near infrared, 16 bits each."""
    rgb = RGB[kind].copy()
    nir = NIR[kind].copy()
    # ground colour drifts slowly over the scene (fields, paths); each roof and tree has its own
    patch = 0.5 + 0.5 * np.sin(u / 37.0) * np.cos(v / 53.0)
    is_ground = kind == GROUND
    rgb[is_ground] *= (0.75 + 0.5 * patch[is_ground])[:, None]
    nir[is_ground] *= 0.6 + 0.8 * patch[is_ground]
    on_building = (kind == BUILDING) & (building >= 0)
    cells = building[on_building]
    rgb[on_building] = np.column_stack([scene.building[c].reshape(-1)[cells] for c in ("red", "green", "blue")])
    vegetation = ((kind == CROWN) | (kind == TRUNK)) & (tree != NO_TREE)
    shade = scene.tree["shade"][scene.tree["id"] != NO_TREE]  # ids run in this same order
    rgb[vegetation] *= shade[tree[vegetation]][:, None]
    noise = (kind == LOW_NOISE) | (kind == HIGH_NOISE)
    rgb[noise] = rng.uniform(0.0, 255.0, (np.count_nonzero(noise), 3))
    rgb += rng.normal(0.0, 6.0, rgb.shape)
    nir += rng.normal(0.0, 8.0, nir.shape)
    return _to_16bit(rgb[:, 0]), _to_16bit(rgb[:, 1]), _to_16bit(rgb[:, 2]), _to_16bit(nir)

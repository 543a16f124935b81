"""An input's facts read from its points (what the import check reads): every layer the build
decodes is decoded, so a file the build refuses is refused by its survey in the same words;
and a frame is never planned on a step below zero."""
from __future__ import annotations

import random
import struct
from pathlib import Path

import laspy
import pytest

import brandel
from synthcloud import generate

DAMAGED = "ファイルが壊れているか途中で切れています（点データを読めません）。"
# What the check once decoded of a LAZ file: the coordinates and the class.
_SURVEYED_ONCE = laspy.DecompressionSelection.base() | laspy.DecompressionSelection.Z \
    | laspy.DecompressionSelection.CLASSIFICATION


def _decodes(path: Path, selection: laspy.DecompressionSelection) -> bool:
    try:
        with laspy.open(str(path), laz_backend=laspy.LazBackend.Lazrs, decompression_selection=selection) as f:
            f.read()
    except Exception:
        return False
    return True


@pytest.fixture(scope="module")
def layer_damaged(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A format-7 LAZ file with one byte changed that lazrs refuses when it decodes every layer
    and not when it decodes X, Y, Z and the class: the first such among seeded damages."""
    folder = tmp_path_factory.mktemp("layers")
    sound = folder / "sound.laz"
    generate(sound, 20000, fmt=7, seed=4)
    data = sound.read_bytes()
    start = struct.unpack_from("<I", data, 96)[0]
    rng = random.Random(2)
    damaged = folder / "damaged.laz"
    for _ in range(200):
        changed = bytearray(data)
        changed[rng.randrange(start, len(data))] ^= rng.randrange(1, 256)
        damaged.write_bytes(bytes(changed))
        if _decodes(damaged, _SURVEYED_ONCE) and not _decodes(damaged, laspy.DecompressionSelection.all()):
            return damaged
    raise AssertionError("no seeded damage spoils only the layers the check once skipped")


def test_a_layer_the_build_cannot_decode_is_refused_by_the_survey_in_its_words(layer_damaged, tmp_path):
    with pytest.raises(brandel.BrandelError) as built:
        brandel.build_from_las_tiled(str(layer_damaged), str(tmp_path / "o.copc.laz"), str(tmp_path / "w"))
    with pytest.raises(brandel.BrandelError) as surveyed:
        brandel.point_facts(str(layer_damaged), "damaged.laz")
    assert str(surveyed.value) == str(built.value) == f"damaged.laz: {DAMAGED}"


@pytest.mark.parametrize("axis", range(3), ids="xyz")
@pytest.mark.parametrize("scale", [-0.01, -0.0, float("-inf")])
def test_a_step_that_is_not_positive_is_refused(axis: int, scale: float, tmp_path: Path) -> None:
    # A negative z step once passed the check (with bounds taken upside down from the points)
    # and failed the build on points outside its own frame.
    facts = brandel.InputFacts("scan.las", 10, 6, (0.01, 0.01, 0.01), (0.0, 0.0, 0.0), (0.0, 0.0, 0.0),
                               (1.0, 1.0, 1.0), None)
    steps = list(facts.scales)
    steps[axis] = scale
    lying = brandel.InputFacts(**{**facts.__dict__, "scales": tuple(steps)})
    with pytest.raises(brandel.FrameRefused, match=f"^scan.las: ファイルが壊れています（{'xyz'[axis]} の縮尺が正の数ではありません）。$"):
        brandel.plan_frame([facts, lying] if axis else [lying])

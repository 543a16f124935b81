"""An input's facts read from its points (what the import check reads): every layer the build
decodes is decoded, so a file the build refuses is refused by its survey in the same words; a
COPC file's points are held against its header's bounds and their nodes' cubes; and a frame is
never planned on a step below zero."""
from __future__ import annotations

import random
import struct
from pathlib import Path

import laspy
import numpy as np
import pytest

import brandel
from brandel._survey import CHUNK_POINTS
from heskin.tests.copc_files import points_copc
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


def _three_nodes(path: Path, stray_at: int | None = None) -> Path:
    """A COPC file of 50 points in each of the nodes (0,0,0,0), (1,0,0,0) and (1,1,1,1) of the
    cube [0, 100]³, in that order; with `stray_at`, the point at that place of the file's point
    order moved into the cube of another node (inside the root cube and the header's bounds)."""
    rng = np.random.default_rng(3)
    lows = {(0, 0, 0, 0): 0.0, (1, 0, 0, 0): 0.0, (1, 1, 1, 1): 50.0}
    sides = {(0, 0, 0, 0): 100.0, (1, 0, 0, 0): 50.0, (1, 1, 1, 1): 50.0}
    xyz = np.vstack([lows[key] + rng.uniform(0.1, sides[key] - 0.1, (50, 3)) for key in lows])
    if stray_at is not None:
        xyz[stray_at] = 75.0 if stray_at < 100 else 25.0
    return points_copc(path, [(key, xyz[50 * i:50 * (i + 1)]) for i, key in enumerate(lows)], (50.0,) * 3, 50.0)


@pytest.mark.parametrize("chunk", [7, 50, CHUNK_POINTS])
@pytest.mark.parametrize("stray_at, hold", [(None, True), (50, False), (99, False), (100, False), (149, False)],
                         ids=["sound", "first of a node", "last of a node", "first of the last node", "last point"])
def test_a_copc_files_points_are_held_against_their_nodes_cubes(chunk, stray_at, hold, monkeypatch, tmp_path):
    # The nodes take the file's points in their chunks' order, whatever batches they are read in.
    monkeypatch.setattr(brandel._survey, "CHUNK_POINTS", chunk)
    facts = brandel.point_facts(str(_three_nodes(tmp_path / "scan.copc.laz", stray_at)), "scan.copc.laz")
    assert (facts.nodes_hold, facts.header_holds, facts.points) == (hold, True, 150)


@pytest.mark.parametrize("name, short, holds", [
    ("scan.copc.laz", 0.004, True), ("scan.copc.laz", 0.006, False),
    # Read as a LAZ file, the same bytes: its writer may have given the bounds before rounding.
    ("scan.laz", 0.006, True), ("scan.laz", 0.011, False)])
def test_a_copc_header_holds_its_points_within_half_a_step(name, short, holds, tmp_path):
    path = _three_nodes(tmp_path / name)
    data = bytearray(path.read_bytes())
    max_x = struct.unpack_from("<d", data, 179)[0]
    struct.pack_into("<d", data, 179, max_x - short)
    path.write_bytes(bytes(data))
    facts = brandel.point_facts(str(path), name)
    assert (facts.header_holds, facts.nodes_hold) == (holds, True)

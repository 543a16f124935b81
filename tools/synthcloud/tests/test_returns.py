"""Returns traced over ground steeper than the scene's own: waves of 30 m over 25 m, so that a
slanted echo under a crown lands on ground above the crown's base, and the ground beside a
wall rises above its eaves."""

import numpy as np
import pytest

import synthcloud.scene
from synthcloud.flight import fly, plan_flight
from synthcloud.returns import trace
from synthcloud.truth import TRUNK

STEEP = synthcloud.scene.Terrain(hills=np.array([[30.0, 2 * np.pi / 25, 0.0, 0.0, 0.0, 0.0, np.pi / 2]]),
                                 tilt=np.zeros(2), ramps=np.zeros((0, 5)))


@pytest.mark.parametrize("seed", [0, 1, 2])  # seed 2 meets ground above the eaves too
def test_steep_ground_under_crowns_and_beside_walls(monkeypatch: pytest.MonkeyPatch, seed: int) -> None:
    monkeypatch.setattr(synthcloud.scene, "_terrain", lambda rng, side: STEEP)
    scene = synthcloud.scene.make_scene(seed, 20_000)
    plan = plan_flight(scene.side, 20_000)
    rng = np.random.default_rng(seed)
    ret = trace(scene, fly(plan, np.arange(plan.pulses), rng), rng)
    trunk = ret.kind == TRUNK
    assert trunk.any() and (ret.z[trunk] >= ret.ground[trunk]).all()

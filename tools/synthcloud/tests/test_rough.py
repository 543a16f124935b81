"""Rough terrain: the sizes asked for, the same points for the same seed, noise where its kind says."""
import numpy as np

from synthcloud import rough_terrain
from synthcloud.rough import ground_z
from synthcloud.truth import CROWN, GROUND, HIGH_NOISE, LOW_NOISE


def test_sizes_kinds_and_seed():
    t = rough_terrain(20_000, seed=4, low_noise=0.01)
    assert t.x.size == t.kind.size == 20_000
    assert np.array_equal(t.z, rough_terrain(20_000, seed=4, low_noise=0.01).z)
    assert np.count_nonzero(t.kind == LOW_NOISE) == 200
    above = t.z - ground_z(t.x, t.y, t.side)
    assert (above[t.kind == LOW_NOISE] < -0.5).all() and (above[t.kind == HIGH_NOISE] > 40).all()
    # Ground under a crown comes as the last of two returns.
    two = t.number_of_returns == 2
    assert set(t.kind[two & (t.return_number == 2)]) == {GROUND} and set(t.kind[two & (t.return_number == 1)]) == {CROWN}

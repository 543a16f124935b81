"""Effective parameters and derived settings."""

import pytest
import segment


@pytest.mark.parametrize("params, effective", [
    (None, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": "abc"}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": None}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": [1]}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": "nan"}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": 5}, {"hagMin": 2.0, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": 0}, {"hagMin": 0.02, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": -1}, {"hagMin": 0.02, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": "0.5"}, {"hagMin": 0.5, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": 2.0}, {"hagMin": 2.0, "sensor": "slam", "grain": "normal"}),
    ({"hagMin": 0.02}, {"hagMin": 0.02, "sensor": "slam", "grain": "normal"}),
    ({"sensor": "UAV", "grain": "huge"}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"sensor": ["uav"]}, {"hagMin": 0.3, "sensor": "slam", "grain": "normal"}),
    ({"grain": "fine", "other": 1, "sensor": "uav"}, {"hagMin": 0.3, "sensor": "uav", "grain": "fine"}),
])
def test_effective_parameters(params, effective):
    got, _ = segment.settings(params)
    assert got == effective and list(got) == ["hagMin", "sensor", "grain"]


@pytest.mark.parametrize("sensor, grain, derived", [
    ("slam", "coarse", (0.1, 30, 800, 60, 12.0)),
    ("slam", "normal", (0.1, 15, 200, 60, 6.0)),
    ("slam", "fine", (0.1, 8, 50, 60, 3.0)),
    ("uav", "coarse", (0.25, 12, 128, 10, 12.0)),
    ("uav", "normal", (0.25, 6, 32, 10, 6.0)),
    ("uav", "fine", (0.25, 3, 8, 10, 3.0)),
])
def test_derived_settings(sensor, grain, derived):
    _, s = segment.settings({"sensor": sensor, "grain": grain})
    assert (s["V"], s["band_hops"], s["min_piece"], s["trunk_min"], s["cap"]) == derived
    assert list(s) == ["V", "hag", "band_hops", "min_piece", "trunk_min", "cap"]

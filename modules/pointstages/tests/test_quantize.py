"""Scale and offset choice refusals, the same from writers.las and writers.copc: each names the
stage and the axis, and nothing is written."""
from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from pointstages import StageError, Writer
from pointstages.las import quantize
from pointstages.tests.samples import cloud

HUGE = 1e308  # finite, but its span or its scaled value overflows float64

REFUSED = {
    "nan_coordinate": ({}, np.nan, "X holds values that are not finite"),
    "infinite_coordinate": ({"offset_x": "auto"}, np.inf, "X holds values that are not finite"),
    "zero_scale": ({"scale_x": 0}, None, "scale_x must be a positive number, not 0.0"),
    "nan_scale": ({"scale_x": float("nan")}, None, "scale_x must be a positive number, not nan"),
    "negative_scale": ({"scale_x": -0.01}, None, "scale_x must be a positive number"),
    "nan_offset": ({"offset_x": float("nan")}, None, "offset_x must be a finite number, not nan"),
    "span_beyond_any_scale": ({"scale_x": "auto"}, HUGE, "X values from .* do not fit 32-bit integers at any scale"),
    "huge_at_default_offset": ({}, HUGE, "X values from .* do not fit 32-bit integers at scale 0.01"),
}


@pytest.mark.parametrize("writer", ["las", "copc"])
@pytest.mark.parametrize("options, bad, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_coordinates_and_settings_name_stage_and_axis(tmp_path: Path, writer: str, options: dict,
                                                              bad: float | None, message: str) -> None:
    arr = cloud(10)
    if bad is not None:
        arr["X"][3], arr["X"][4] = bad, -bad
    out = tmp_path / f"q.{writer}"
    with pytest.raises(StageError, match=rf"^writers.{writer}: {message}"):
        getattr(Writer, writer)(filename=str(out), **options).pipeline(arr).execute()
    assert not out.exists()


@pytest.mark.parametrize("at", [0, 70_000, -1])  # first, inside a later task of the core, last
def test_column_bounds_are_numpy_s_on_any_thread_count(at: int) -> None:
    from pointstages import _core

    arr = cloud(140_001)
    arr["X"][at], arr["Z"][at] = -1e9, np.nan
    for threads in (1, 8):
        assert _core.column_bounds(arr["X"], threads) == (arr["X"].min(), arr["X"].max())
        assert all(np.isnan(_core.column_bounds(arr["Z"], threads)))
    assert quantize.min_max(arr["Y"]) == (arr["Y"].min(), arr["Y"].max())

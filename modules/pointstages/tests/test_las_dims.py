"""LAS records <-> PDAL arrays, block by block: every format the readers accept, every bit of
the bit fields, scan angles, extra bytes; laspy's own field getters are the oracle."""
from __future__ import annotations

import laspy
import numpy as np
import pytest

from pointstages import StageError
from pointstages.arrays import blocks
from pointstages.las import dims as las_dims
from pointstages.las.dims import dimension_names, to_records
from pointstages.tests.laspy_fields import LASPY_FIELDS
from pointstages.tests.samples import random_records, to_pdal

N = 2501  # over two blocks and a part of one
SMALL_BLOCK = 1000
EXTRAS = [
    laspy.ExtraBytesParams(name="height", type=np.float32),
    laspy.ExtraBytesParams(name="label", type=np.uint8),
]


@pytest.fixture(autouse=True)
def small_blocks(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(blocks, "BLOCK", SMALL_BLOCK)


@pytest.mark.parametrize("extras", [False, True], ids=["standard", "extra_bytes"])
@pytest.mark.parametrize("fmt_id", range(11), ids=[f"f{i}" for i in range(11)])
def test_records_to_pdal_and_back_keep_every_byte(fmt_id: int, extras: bool) -> None:
    fmt = laspy.PointFormat(fmt_id)
    if extras:
        for params in EXTRAS:
            fmt.add_extra_dimension(params)
    rec = random_records(fmt, N, seed=fmt_id)
    scales, offsets = np.array([0.01, 0.001, 0.5]), np.array([1000.0, -2.0, 0.0])
    points = laspy.ScaleAwarePointRecord(rec, fmt, scales, offsets)

    arr = to_pdal(points, scales, offsets)
    assert list(arr.dtype.names) == dimension_names(fmt)
    for axis in "xyz":
        np.testing.assert_array_equal(arr[axis.upper()], np.asarray(points[axis]))
    for dim, field in LASPY_FIELDS.items():
        assert (dim in arr.dtype.names) == (field in fmt.dimension_names), dim
        if dim in arr.dtype.names:
            np.testing.assert_array_equal(arr[dim], np.asarray(points[field]), err_msg=dim)
    flags = sum(np.asarray(points[f], dtype=np.uint8) << bit for bit, f in enumerate(las_dims.CLASS_FLAG_BITS)
                if f in fmt.dimension_names)
    np.testing.assert_array_equal(arr["ClassFlags"], flags)
    angle = rec["scan_angle"] * 0.006 if fmt_id >= 6 else rec["scan_angle_rank"]
    np.testing.assert_allclose(arr["ScanAngleRank"], angle, rtol=1e-6)
    for params in EXTRAS if extras else []:
        np.testing.assert_array_equal(arr[params.name], rec[params.name])

    back = to_records(fmt, arr, scales, offsets, "writers.las")
    assert back.dtype == rec.dtype
    assert back.tobytes() == rec.tobytes()


def test_scaled_and_array_extra_bytes_are_read_as_pdal_offers_them() -> None:
    fmt = laspy.PointFormat(6)
    fmt.add_extra_dimension(laspy.ExtraBytesParams(name="amp", type=np.int32, scales=np.array([0.5]),
                                                   offsets=np.array([10.0])))
    fmt.add_extra_dimension(laspy.ExtraBytesParams(name="normal", type="3i2"))
    rec = random_records(fmt, N, seed=5)
    arr = to_pdal(laspy.PackedPointRecord(rec, fmt), np.ones(3), np.zeros(3))
    np.testing.assert_array_equal(arr["amp"], rec["amp"] * 0.5 + 10.0)
    for i in range(3):
        np.testing.assert_array_equal(arr[f"normal{i}"], rec["normal"][:, i])
        assert arr.dtype[f"normal{i}"] == np.int16


UNIT, ORIGIN = [1.0] * 3, [0.0] * 3  # scales and offsets that store coordinates as they are


def pdal_points(**columns: np.ndarray) -> np.ndarray:
    n = len(next(iter(columns.values())))
    arr = np.zeros(n, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8")] + [(k, v.dtype) for k, v in columns.items()])
    for k, v in columns.items():
        arr[k] = v
    return arr


def test_scan_angle_degrees_are_clipped_to_each_family() -> None:
    deg = np.array([-200.0, -90.4, -0.002, 0.004, 44.6, 179.0], dtype=np.float32)
    arr = pdal_points(ScanAngleRank=deg)
    legacy = to_records(laspy.PointFormat(1), arr, UNIT, ORIGIN, "writers.las")
    assert legacy["scan_angle_rank"].tolist() == [-90, -90, 0, 0, 45, 90]
    new = to_records(laspy.PointFormat(6), arr, UNIT, ORIGIN, "writers.las")
    assert new["scan_angle"].tolist() == [-30000, -15067, 0, 1, 7433, 29833]


REFUSED = {
    "return_number_8_in_f1": (1, {"ReturnNumber": np.array([1, 8], np.uint8)}, "ReturnNumber does not fit point format 1"),
    "return_number_16_in_f6": (6, {"ReturnNumber": np.array([15, 16], np.uint8)}, "ReturnNumber does not fit point format 6"),
    "negative_returns": (6, {"NumberOfReturns": np.array([-1, 2], np.int16)}, "NumberOfReturns does not fit"),
    "nan_flag": (6, {"EdgeOfFlightLine": np.array([0.0, np.nan])}, "EdgeOfFlightLine does not fit"),
    "channel_4": (7, {"ScanChannel": np.array([3, 4], np.uint8)}, "ScanChannel does not fit point format 7"),
    "class_32_in_f3": (3, {"Classification": np.array([2, 32], np.uint8)}, "Classification above 31 needs point format 6"),
}


@pytest.mark.parametrize("fmt_id, columns, message", REFUSED.values(), ids=REFUSED.keys())
def test_values_a_bit_field_cannot_hold_are_refused(fmt_id: int, columns: dict, message: str) -> None:
    # The bad value lies in the last block, behind N good ones.
    arr = pdal_points(**{k: np.concatenate([np.repeat(v[:1], N), v]) for k, v in columns.items()})
    with pytest.raises(StageError, match=f"^writers.las: {message}"):
        to_records(laspy.PointFormat(fmt_id), arr, UNIT, ORIGIN, "writers.las")


# Halfway values round to even, as numpy's rint does; angles past the limits are held to them,
# NaN becomes 0.
TIES = np.array([0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 1e6 + 0.5])
ANGLES = np.array([np.nan, np.inf, -np.inf, 0.5, 1.5, -2.5, 0.003, 0.009, -0.015, 179.99], dtype=np.float32)


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")  # numpy's cast of NaN angles
@pytest.mark.parametrize("fmt_id", [1, 3, 6, 7, 8, 10])
def test_core_and_numpy_paths_and_thread_counts_agree(fmt_id: int) -> None:
    """Records of a contiguous array (C++ core) equal those of a strided one (numpy), and the
    core gives the same bytes on 1 and on 8 threads."""
    from pointstages import _core

    fmt = laspy.PointFormat(fmt_id)
    rec = np.tile(random_records(fmt, N, seed=100 + fmt_id), 8)  # several blocks of the core
    scales, offsets = np.array([0.01, 0.01, 0.001]), np.array([5.0, 6.0, 7.0])
    arr = to_pdal(laspy.PackedPointRecord(rec, fmt), scales, offsets)
    strided = np.repeat(arr, 2)[::2]
    assert not strided.flags.c_contiguous
    assert to_records(fmt, arr, scales, offsets, "writers.las").tobytes() == rec.tobytes()
    ints, reals = las_dims._read_ops(fmt, arr.dtype, scales, offsets)
    outs = []
    for threads in (1, 8):
        out = np.empty_like(arr)
        _core.apply_ops(rec.view(np.uint8), fmt.size, out.view(np.uint8), out.itemsize, len(out), ints, reals, threads)
        outs.append(out.tobytes())
    assert outs[0] == outs[1] == arr.tobytes()

    arr["X"][:len(TIES)] = TIES
    arr["Z"][:len(TIES)] = -TIES / 2
    arr["ScanAngleRank"][:len(ANGLES)] = ANGLES
    exact = ([1.0, 1.0, 0.5], [0.0, 0.0, 0.0])  # quantisation meets the ties as they are
    by_numpy = to_records(fmt, np.repeat(arr, 2)[::2], *exact, "writers.las").tobytes()
    assert to_records(fmt, arr, *exact, "writers.las", threads=1).tobytes() == by_numpy
    assert to_records(fmt, arr, *exact, "writers.las", threads=8).tobytes() == by_numpy

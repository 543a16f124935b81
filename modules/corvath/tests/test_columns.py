import numpy as np

from corvath import OFF_CLASS, OFF_INTENSITY, OFF_X, OFF_Y, OFF_Z, raw_i32, raw_returns, raw_u16, real_xyz
from corvath._columns import batch_columns


def _rows(n=2, plen=30):
    return np.zeros((n, plen), dtype=np.uint8)


def test_signed_and_unsigned_columns():
    rec = _rows()
    rec[0, 0:4] = 0xFF
    rec[1, 0:4] = [1, 0, 0, 0]
    rec[0, 12:14] = 0xFF
    assert raw_i32(rec, OFF_X).tolist() == [-1, 1]
    assert raw_u16(rec, OFF_INTENSITY).tolist() == [65535, 0]


def test_return_byte_split_and_copies():
    rec = _rows()
    rec[:, 14] = [0x21, 0xFF]
    rn, nr = raw_returns(rec)
    assert (rn.tolist(), nr.tolist()) == ([1, 15], [2, 15])
    rn[:] = 0
    x = raw_i32(rec, OFF_X)
    x[:] = 7
    assert rec[0, 14] == 0x21 and rec[0, 0] == 0


def test_zero_rows_give_empty_typed_arrays():
    rec = _rows(0)
    assert raw_i32(rec, 0).dtype == np.int32 and raw_i32(rec, 0).size == 0
    assert raw_u16(rec, 12).dtype == np.uint16
    assert [a.dtype for a in raw_returns(rec)] == [np.uint8, np.uint8]


def test_real_coordinates():
    x, y, z = real_xyz(np.array([0, 3], np.int32), np.array([5], np.int32), np.array([-2], np.int32),
                       (0.01, 1.0, 0.5), (100.0, 0.0, 1.0))
    assert x.tolist() == [100.0, 100.03] and y.tolist() == [5.0] and z.tolist() == [0.0]


def test_batch_columns_agree_with_the_single_columns():
    rng = np.random.default_rng(5)
    rec = rng.integers(0, 256, (70_000, 30), dtype=np.uint8)
    scales, offsets = (0.001, 0.01, 0.25), (-1000.5, 3.0, 7.0)
    c = batch_columns(rec, scales, offsets)
    x, y, z = real_xyz(raw_i32(rec, OFF_X), raw_i32(rec, OFF_Y), raw_i32(rec, OFF_Z), scales, offsets)
    assert np.array_equal(c.x, x) and np.array_equal(c.y, y) and np.array_equal(c.z, z)
    assert np.array_equal(c.intensity, raw_u16(rec, OFF_INTENSITY)) and np.array_equal(c.cls, rec[:, OFF_CLASS])
    rn, nr = raw_returns(rec)
    assert np.array_equal(c.rn, rn) and np.array_equal(c.nr, nr)


def test_real_coordinates_of_strided_fields_round_as_numpy():
    """Fields of packed 23-byte rows, unaligned, give the bits numpy's float64 formula gives."""
    rng = np.random.default_rng(6)
    rows = np.zeros(50_000, dtype=[("gidx", "<i8"), ("x", "<i4"), ("y", "<i4"), ("z", "<i4"), ("c", "u1", (3,))])
    for axis in "xyz":
        rows[axis] = rng.integers(-2**31, 2**31, rows.size, dtype=np.int64)
    scales, offsets = (0.001, 0.003, 1e-7), (651234.5, -4.1, 0.3)
    got = real_xyz(rows["x"], rows["y"], rows["z"], scales, offsets)
    for v, axis in zip(got, range(3)):
        want = rows["xyz"[axis]].astype(np.float64) * scales[axis]
        want += offsets[axis]
        assert np.array_equal(v, want)

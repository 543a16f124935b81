import numpy as np

from corvath import OFF_INTENSITY, OFF_X, raw_i32, raw_returns, raw_u16, real_xyz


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

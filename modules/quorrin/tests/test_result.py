import numpy as np

from quorrin import _result


def test_histogram_counts_across_slices(monkeypatch):
    monkeypatch.setattr(_result, "_HIST_SLICE", 3)
    cls = np.array([7, 2, 2, 65, 2, 0, 255, 7], dtype=np.uint8)
    assert list(_result.histogram(cls).items()) == [("0", 1), ("2", 3), ("7", 2), ("65", 1), ("255", 1)]
    assert _result.histogram(np.zeros(0, np.uint8)) == {}

import math

import numpy as np
import pytest

from tavrel import DELETE_CLASS, DUPLICATE_CLASS, NOISE_CLASS, dedup_classify

NAN = float("nan")
INF = float("inf")
D = DUPLICATE_CLASS


def run(xyz: list[tuple[float, float, float]], classes: list[int], voxel: float) -> tuple[list[int], int]:
    pts = np.array(xyz, dtype=np.float64).reshape(-1, 3)
    c = np.array(classes, dtype=np.uint8)
    marked = dedup_classify(pts[:, 0], pts[:, 1], pts[:, 2], c, voxel)
    return c.tolist(), marked


# (id, points, classes, voxel, classes after)
CASES = [
    ("empty", [], [], 1.0, []),
    ("only-deleted-and-duplicates", [(0, 0, 0)] * 3, [64, 65, 64], 1.0, [64, 65, 64]),
    ("one-per-voxel", [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], [1, 1, 1, 1], 1.0, [1, 1, 1, 1]),
    ("exact-duplicates-later-index-marked", [(5, 5, 5)] * 3, [1, 1, 1], 1.0, [1, D, D]),
    ("voxel-neighbours-share-cell", [(0.1, 0.1, 0.1), (0.9, 0.9, 0.9)], [1, 1], 1.0, [1, D]),
    ("ground-beats-unclassified", [(0, 0, 0), (0.5, 0, 0)], [1, 2], 1.0, [D, 2]),
    ("noise-beats-never-classified", [(0, 0, 0), (0.5, 0, 0)], [0, 7], 1.0, [D, 7]),
    ("other-class-beats-noise", [(0, 0, 0), (0.5, 0, 0)], [7, 3], 1.0, [D, 3]),
    ("deleted-takes-no-part", [(0, 0, 0), (0.5, 0, 0)], [64, 2], 1.0, [64, 2]),
    ("integral-quotient-is-own-cell", [(1.0, 0, 0), (0.999, 0, 0)], [1, 1], 1.0, [1, 1]),
    ("negative-zero-is-cell-zero", [(-0.0, -0.0, 0), (0.5, 0.5, 0), (-0.5, 0, 0)], [1, 1, 1], 1.0, [1, D, 1]),
    ("just-below-zero-is-cell-minus-one", [(-1e-9, 0, 0), (0.0, 0, 0), (-0.5, 0, 0)], [1, 1, 1], 1.0, [1, 1, D]),
    # 0.3 / 0.1 is 2.9999999999999996 in double precision: cell 2, with 0.25.
    ("quotient-floored-as-computed", [(0.3, 0, 0), (0.25, 0, 0), (0.31, 0, 0)], [1, 1, 1], 0.1, [1, D, 1]),
    ("nan-points-never-share-a-cell", [(NAN, 0, 0), (NAN, 0, 0), (0, NAN, 0), (0, 0, NAN)], [1, 1, 1, 1], 1.0, [1, 1, 1, 1]),
    ("nan-point-beside-a-real-one", [(0, 0, 0), (NAN, 0, 0), (0.5, 0, 0)], [1, 1, 1], 1.0, [1, 1, D]),
    ("infinite-points-left-out", [(INF, 0, 0), (INF, 0, 0), (-INF, 0, 0)], [1, 1, 1], 1.0, [1, 1, 1]),
    ("cell-beyond-int64-left-out", [(1e300, 0, 0), (2e300, 0, 0)], [1, 1], 1e-10, [1, 1]),
]


@pytest.mark.parametrize(("xyz", "classes", "voxel", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_marking(xyz, classes, voxel, expected):
    after, marked = run(xyz, classes, voxel)
    assert after == expected
    assert marked == sum(a == D and b != D for a, b in zip(after, classes))


@pytest.mark.parametrize("voxel", [0.0, -0.5, NAN, INF, -INF], ids=["zero", "negative", "nan", "inf", "-inf"])
def test_voxel_must_be_finite_and_positive(voxel):
    c = np.ones(3, dtype=np.uint8)
    z = np.zeros(3)
    with pytest.raises(ValueError, match="ボクセルサイズ"):
        dedup_classify(z, z, z, c, voxel)
    assert c.tolist() == [1, 1, 1]


def test_arrays_of_different_lengths():
    c = np.ones(3, dtype=np.uint8)
    z = np.zeros(3)
    with pytest.raises(ValueError, match="X=3 Y=2 Z=3 C=3"):
        dedup_classify(z, z[:2], z, c, 1.0)
    assert c.tolist() == [1, 1, 1]


def oracle(x: np.ndarray, y: np.ndarray, z: np.ndarray, c: np.ndarray, voxel: float) -> np.ndarray:
    """Point by point: the first best-priority point of each cell is kept."""
    out = c.copy()
    best: dict[tuple[int, int, int], tuple[int, int]] = {}
    members: dict[tuple[int, int, int], list[int]] = {}
    for i in range(len(c)):
        if c[i] in (DELETE_CLASS, DUPLICATE_CLASS) or not all(map(math.isfinite, (x[i], y[i], z[i]))):
            continue
        key = (math.floor(x[i] / voxel), math.floor(y[i] / voxel), math.floor(z[i] / voxel))
        prio = 1 if c[i] == NOISE_CLASS else 2 if c[i] <= 1 else 0
        members.setdefault(key, []).append(i)
        if key not in best or prio < best[key][0]:
            best[key] = (prio, i)
    for key, idx in members.items():
        for i in idx:
            if i != best[key][1]:
                out[i] = DUPLICATE_CLASS
    return out


@pytest.mark.parametrize(
    ("spread", "voxel"),
    [(3.0, 0.5), (40.0, 1.0), (1e7, 1.0)],
    ids=["dense-packed-key", "sparse-packed-key", "keys-too-wide-to-pack"],
)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_matches_point_by_point_oracle(spread, voxel, seed):
    rng = np.random.default_rng(seed)
    n = 3000
    base = rng.uniform(-spread, spread, size=(n // 3, 3))
    # Many exact and near repeats, so most cells hold several points.
    pts = np.concatenate([base, base + rng.uniform(0, voxel / 4, base.shape), base[rng.permutation(len(base))]])
    pts[rng.choice(n, 20, replace=False), rng.integers(0, 3, 20)] = np.nan
    c = rng.choice(np.array([0, 1, 2, 3, 5, 7, 64, 65], dtype=np.uint8), size=n)
    expected = oracle(pts[:, 0], pts[:, 1], pts[:, 2], c, voxel)
    got = c.copy()
    marked = dedup_classify(pts[:, 0], pts[:, 1], pts[:, 2], got, voxel)
    np.testing.assert_array_equal(got, expected)
    assert marked == int(np.count_nonzero(expected != c))
    assert marked > 0
    assert dedup_classify(pts[:, 0], pts[:, 1], pts[:, 2], got, voxel) == 0


def test_changes_a_field_of_a_structured_array_in_place():
    rec = np.zeros(4, dtype=[("X", "<f8"), ("Y", "<f8"), ("Z", "<f8"), ("Classification", "u1")])
    rec["X"] = [0.0, 0.2, 3.0, 0.4]
    rec["Classification"] = [2, 1, 1, 7]
    assert dedup_classify(rec["X"], rec["Y"], rec["Z"], rec["Classification"], 1.0) == 2
    assert rec["Classification"].tolist() == [2, D, 1, D]


def test_coordinates_are_divided_in_double_precision():
    # float32 0.3 is 0.30000001...: cell 3 once widened, whatever float32 arithmetic would give.
    x = np.array([0.3, 0.305], dtype=np.float32)
    z = np.zeros(2, dtype=np.float32)
    c = np.array([1, 1], dtype=np.uint8)
    assert dedup_classify(x, z, z, c, 0.1) == 1
    assert c.tolist() == [1, D]


def test_integer_coordinates():
    x = np.array([10, 11, 19, 20], dtype=np.int32)
    z = np.zeros(4, dtype=np.int32)
    c = np.ones(4, dtype=np.uint8)
    assert dedup_classify(x, z, z, c, 10) == 2
    assert c.tolist() == [1, D, D, 1]


def random_cloud(seed: int, n: int = 20000) -> tuple[tuple[np.ndarray, ...], np.ndarray]:
    """Points on a coarse lattice (many shared voxels) with every kind of class."""
    rng = np.random.default_rng(seed)
    coords = tuple(rng.integers(-30, 30, n) * 0.25 + rng.uniform(0, 0.2, n) for _ in range(3))
    classes = rng.choice(np.array([0, 1, 2, 3, 7, DELETE_CLASS, DUPLICATE_CLASS], dtype=np.uint8), n)
    return coords, classes


@pytest.mark.parametrize("seed", range(6))
def test_compiled_packed_route_equals_the_multi_key_sort(seed: int) -> None:
    from tavrel import _duplicates

    coords, classes = random_cloud(seed)
    packed = classes.copy()
    marked = dedup_classify(*coords, packed, 0.5)
    wide = classes.copy()
    assert _duplicates._mark_lexsorted(coords, wide, 0.5) == marked > 0
    np.testing.assert_array_equal(packed, wide)


@pytest.mark.parametrize("make", [lambda c: c.astype(np.int32), lambda c: np.repeat(c, 2)[::2]], ids=["int32", "strided-view"])
def test_class_arrays_the_core_cannot_mark_in_place(make) -> None:  # type: ignore[no-untyped-def]
    coords, classes = random_cloud(9, 5000)
    expected = classes.copy()
    marked = dedup_classify(*coords, expected, 0.5)
    other = make(classes)
    assert dedup_classify(*coords, other, 0.5) == marked
    np.testing.assert_array_equal(other, expected)


def test_class_code_beyond_255_is_a_real_class_not_wrapped() -> None:
    """320 would wrap onto 64 (deleted) as a uint8; it is a real class of priority 0."""
    c = np.array([1, 320], dtype=np.int64)
    assert dedup_classify(np.array([0.0, 0.1]), np.zeros(2), np.zeros(2), c, 1.0) == 1
    assert c.tolist() == [D, 320]


def differential_cloud(kind: str, n: int = 200_000) -> tuple[tuple[np.ndarray, ...], np.ndarray]:
    """Several chunks and buckets of the compiled route, every kind of class."""
    rng = np.random.default_rng(len(kind))
    lattice = {"random": 200, "duplicates-heavy": 4, "single-voxel": 1, "wide-extent": 200, "empty": 1}[kind]
    count = 0 if kind == "empty" else n
    coords = [rng.integers(0, lattice, count) * 0.5 + rng.uniform(0, 0.4, count) for _ in range(3)]
    if kind == "wide-extent":  # 2e15 cells along x: the keys take 128 bits
        coords[0] += rng.integers(0, 2, count) * 1e15
    classes = rng.choice(np.array([0, 1, 2, 3, 7, DELETE_CLASS, DUPLICATE_CLASS], dtype=np.uint8), count)
    return tuple(coords), classes


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("kind", ["random", "duplicates-heavy", "single-voxel", "wide-extent", "empty"])
def test_compiled_route_equals_the_multi_key_sort_on_any_thread_count(kind: str, threads: int) -> None:
    from tavrel import _core, _duplicates

    coords, classes = differential_cloud(kind)
    compiled = classes.copy()
    marked = _core.mark_duplicates_packed(*coords, compiled, 0.5, threads)
    expected = classes.copy()
    assert _duplicates._mark_lexsorted(coords, expected, 0.5) == marked
    np.testing.assert_array_equal(compiled, expected)

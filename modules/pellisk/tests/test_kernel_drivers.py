"""apply_groups_f64 / apply_groups_raw: the selection semantics end to end through
flatten, thread and path independence, in-place writes, and every refusal."""

import threading
import time
from typing import Any, Callable

import numpy as np
import pytest

from kernel_fixtures import IDENTITY, ORIGIN, PERSPECTIVE, Block, lasso
from pellisk import apply_groups_f64, apply_groups_raw, flatten

DRIVERS = {"f64": apply_groups_f64, "raw": apply_groups_raw}


def run(driver: str, block: Block, groups: list[dict[str, Any]], nthreads: int = 4, cull_block: int = 0) -> np.ndarray:
    classes = block.classes.copy()
    args = block.f64_args(classes) if driver == "f64" else block.raw_args(classes)
    DRIVERS[driver](**args, flat=flatten(groups), nthreads=nthreads, block=cull_block)
    return classes


# (x, y, z, intensity, class); z = -5 puts the point 5 units in front of the camera.
CENTRE = (0.0, 0.0, -5.0, 100, 1)
OUTSIDE = (0.75, 0.0, -5.0, 100, 1)
CLASS_2 = (0.0, 0.0, -5.0, 100, 2)
LEFT_EDGE = (-0.5, 0.0, -5.0, 100, 1)
RIGHT_EDGE = (0.5, 0.0, -5.0, 100, 1)
DEPTHS = [(0.0, 0.0, -z, 100, 1) for z in (4.75, 5.0, 10.0, 10.25)]
INTENSITIES = [(0.0, 0.0, -5.0, i, 1) for i in (99, 100, 200, 201)]
CAMERA_SIDES = [(0.0, 0.0, z, 100, 1) for z in (-5.0, 0.0, 5.0)]
CLIP_FACES = [(0.5, -0.5, 0.5, 100, 1), (0.75, 0.0, 0.0, 100, 1), (0.0, 0.0, -0.75, 100, 1)]

SEMANTICS = [
    ("no-groups", [], [CENTRE], [1]),
    ("group-without-ops", [{"targetClass": 9}], [CENTRE], [1]),
    ("group-with-empty-ops", [{"targetClass": 9, "ops": []}], [CENTRE], [1]),
    ("add", [{"targetClass": 9, "ops": [lasso()]}], [CENTRE, OUTSIDE], [9, 1]),
    ("default-target-64", [{"ops": [lasso()]}], [CENTRE], [64]),
    ("unknown-kind-adds", [{"targetClass": 9, "ops": [lasso(op="grow")]}], [CENTRE, OUTSIDE], [9, 1]),
    ("sub-alone", [{"targetClass": 9, "ops": [lasso(op="sub")]}], [CENTRE, OUTSIDE], [1, 1]),
    ("add-sub", [{"targetClass": 9, "ops": [lasso(), lasso(op="sub")]}], [CENTRE], [1]),
    ("invert-alone", [{"targetClass": 9, "ops": [{"op": "invert", "excludeClasses": [2]}]}],
     [CENTRE, CLASS_2], [9, 2]),
    ("all-excluding", [{"targetClass": 9, "ops": [{"op": "all", "excludeClasses": [2, 300, -1]}]}],
     [OUTSIDE, CLASS_2], [9, 2]),
    ("add-invert", [{"targetClass": 9, "ops": [lasso(), {"op": "invert"}]}], [CENTRE, OUTSIDE], [1, 9]),
    ("add-all-excluding", [{"targetClass": 9, "ops": [lasso(), {"op": "all", "excludeClasses": [2]}]}],
     [CENTRE, CLASS_2, OUTSIDE], [9, 2, 9]),
    ("lasso-edges", [{"targetClass": 9, "ops": [lasso()]}], [LEFT_EDGE, RIGHT_EDGE], [9, 1]),
    ("depth-band-inclusive", [{"targetClass": 9, "ops": [lasso(bandNear=5, bandFar=10)]}],
     DEPTHS, [1, 9, 9, 1]),
    ("null-bounds-absent", [{"targetClass": 9, "ops": [lasso(bandNear=None, intMax=None)]}],
     DEPTHS, [9, 9, 9, 9]),
    ("intensity-inclusive", [{"targetClass": 9, "ops": [lasso(intMin=100, intMax=200)]}],
     INTENSITIES, [1, 9, 9, 1]),
    ("behind-camera", [{"targetClass": 9, "ops": [lasso(proj=PERSPECTIVE)]}], CAMERA_SIDES, [9, 1, 1]),
    ("clip-box", [{"targetClass": 9, "ops": [{"op": "all", "clip": IDENTITY}]}], CLIP_FACES, [9, 1, 1]),
    ("clip-empty-list-is-none", [{"targetClass": 9, "ops": [{"op": "all", "clip": []}]}],
     CLIP_FACES, [9, 9, 9]),
    ("groups-in-order", [{"targetClass": 7, "ops": [lasso()]},
                         {"targetClass": 64, "ops": [{"op": "all", "excludeClasses": [7]}]}],
     [CENTRE, OUTSIDE], [7, 64]),
    ("seg-code-selects-nothing", [{"targetClass": 9, "ops": [{"op": "seg", "ids": [1]}]}], [CENTRE], [1]),
]


@pytest.mark.parametrize("cull_block", [0, 1], ids=["unculled", "culled-per-point"])
@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize(("groups", "points", "expected"), [c[1:] for c in SEMANTICS],
                         ids=[c[0] for c in SEMANTICS])
def test_semantics(driver: str, cull_block: int, groups: list[dict[str, Any]], points: list[tuple], expected: list[int]) -> None:
    """Culled on blocks of one point, each lasso is judged on that point's own box."""
    assert run(driver, Block.of(points), groups, cull_block=cull_block).tolist() == expected


def random_block(n: int, seed: int = 7) -> Block:
    rng = np.random.default_rng(seed)
    return Block(rng.integers(-8, 9, n) * 0.25, rng.integers(-8, 9, n) * 0.25, rng.integers(-60, -10, n) * 0.25,
                 rng.integers(0, 300, n).astype(np.float64), rng.integers(0, 4, n, dtype=np.uint8))


MIXED_LOG = [
    {"targetClass": 7, "ops": [lasso(proj=PERSPECTIVE, polygon=[[30, 20], [80, 35], [60, 90], [20, 70], [45, 50]],
                                     bandNear=4, bandFar=12, intMin=40),
                               lasso(op="sub", proj=PERSPECTIVE, polygon=[[40, 40], [60, 40], [60, 60]])]},
    {"targetClass": 2, "ops": [{"op": "all", "excludeClasses": [2],
                                "clip": [0.4, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0.1, 0, 0, 0, 0.8, 1]}]},
    {"targetClass": 64, "ops": [{"op": "all", "excludeClasses": [3]}, {"op": "invert", "excludeClasses": [0]}]},
]


def test_one_thread_equals_many_and_raw_equals_f64() -> None:
    block = random_block(20011)
    reference = run("f64", block, MIXED_LOG, nthreads=1)
    assert len(np.unique(reference)) >= 3  # the log really reclassifies
    for driver in DRIVERS:
        for nthreads in (1, 2, 3, 8):
            np.testing.assert_array_equal(run(driver, block, MIXED_LOG, nthreads), reference,
                                          err_msg=f"{driver} on {nthreads} threads")


def test_raw_equals_f64_at_millimetre_scale() -> None:
    """Real coordinates formed as X = Xr * scale + offset, each step rounded on its own."""
    rng = np.random.default_rng(3)
    n = 50000
    xr, yr = rng.integers(-2000, 2000, n, dtype=np.int32), rng.integers(-2000, 2000, n, dtype=np.int32)
    zr = rng.integers(-11000, -4000, n, dtype=np.int32)
    sc, of = (0.001, 0.001, 0.001), (512345.678, 4123456.789, 87.5)
    intensity = rng.integers(0, 65535, n, dtype=np.uint16)
    classes = rng.integers(0, 4, n, dtype=np.uint8)
    origin = (512345.0, 4123456.0, 87.0)
    flat = flatten(MIXED_LOG)
    c_raw, c_f64 = classes.copy(), classes.copy()
    apply_groups_raw(xr, yr, zr, *sc, *of, intensity, c_raw, *origin, flat, 4)
    apply_groups_f64(xr * sc[0] + of[0], yr * sc[1] + of[1], zr * sc[2] + of[2],
                     intensity.astype(np.float64), c_f64, *origin, flat, 4)
    np.testing.assert_array_equal(c_raw, c_f64)
    assert (c_raw != classes).any()


def test_only_classes_change() -> None:
    block = random_block(1000)
    classes = block.classes.copy()
    args = block.f64_args(classes)
    flat = flatten(MIXED_LOG)
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray) and k != "C"}
    flat_before = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in flat.items()}
    apply_groups_f64(**args, flat=flat, nthreads=4)
    for key, value in before.items():
        np.testing.assert_array_equal(args[key], value)
    for key, value in flat_before.items():
        np.testing.assert_array_equal(flat[key], value)
    assert (classes != block.classes).any()


def test_slice_of_a_larger_class_array_is_updated_in_place() -> None:
    block = random_block(300)
    classes = block.classes.copy()
    args = block.f64_args(classes)
    whole = run("f64", block, MIXED_LOG)
    flat = flatten(MIXED_LOG)
    for a, b in ((0, 100), (100, 300)):
        part = {k: v[a:b] if isinstance(v, np.ndarray) else v for k, v in args.items()}
        apply_groups_f64(**part, flat=flat, nthreads=2)
    np.testing.assert_array_equal(classes, whole)


def test_empty_block_still_reads_flat() -> None:
    empty = Block.of([])
    classes = empty.classes.copy()
    apply_groups_f64(**empty.f64_args(classes), flat=flatten(MIXED_LOG), nthreads=4)
    flat = flatten(MIXED_LOG)
    del flat["o_excl"]
    with pytest.raises(KeyError, match="o_excl"):
        apply_groups_f64(**empty.f64_args(classes), flat=flat, nthreads=4)


def test_any_mapping_serves_as_flat() -> None:
    class Mapping:
        def __init__(self, items: dict[str, Any]) -> None:
            self.items = items

        def __getitem__(self, key: str) -> Any:
            return self.items[key]

    block = Block.of([CENTRE, OUTSIDE])
    classes = block.classes.copy()
    apply_groups_f64(**block.f64_args(classes), flat=Mapping(flatten([{"targetClass": 9, "ops": [lasso()]}])),
                     nthreads=1)
    assert classes.tolist() == [9, 1]


# ---- refusals: each leaves C as it was ---------------------------------------------

Mutation = Callable[[dict[str, Any], dict[str, Any]], None]


def set_arg(key: str, value: Callable[[Any], Any]) -> Mutation:
    def mutate(args: dict[str, Any], flat: dict[str, Any]) -> None:
        args[key] = value(args[key])
    return mutate


def set_flat(key: str, value: Callable[[Any], Any]) -> Mutation:
    def mutate(args: dict[str, Any], flat: dict[str, Any]) -> None:
        flat[key] = value(flat[key])
    return mutate


def readonly(a: np.ndarray) -> np.ndarray:
    a = a.copy()
    a.flags.writeable = False
    return a


def with_item(index: int | tuple, value: Any) -> Callable[[np.ndarray], np.ndarray]:
    def change(a: np.ndarray) -> np.ndarray:
        a = a.copy()
        a[index] = value
        return a
    return change


REFUSALS: list[tuple[str, str, Mutation, type[Exception], str | None]] = [
    ("C-int8", "f64", set_arg("C", lambda a: a.astype(np.int8)), ValueError, "C の型 は uint8 .*int8"),
    ("C-int16", "raw", set_arg("C", lambda a: a.astype(np.int16)), ValueError, "C の型 は uint8 .*int16"),
    ("C-strided", "f64", set_arg("C", lambda a: np.repeat(a, 2)[::2]), ValueError, "C は C 連続"),
    ("C-readonly", "f64", set_arg("C", readonly), ValueError, "C は 書き込み可能"),
    ("C-2d", "f64", set_arg("C", lambda a: a.reshape(1, -1)), ValueError, "C の次元数 は 1 .*2"),
    ("C-list", "f64", set_arg("C", lambda a: a.tolist()), TypeError, None),
    ("X-float32", "f64", set_arg("X", lambda a: a.astype(np.float32)), ValueError, "X の型 は float64 .*float32"),
    ("X-big-endian", "f64", set_arg("X", lambda a: a.astype(">f8")), ValueError, "X の型 は float64 .*>f8"),
    ("X-short", "f64", set_arg("X", lambda a: a[:-1]), ValueError, "X の長さ は 4 \\(C と同じ\\) .*3"),
    ("I-long", "f64", set_arg("I", lambda a: np.append(a, 0.0)), ValueError, "I の長さ .*5"),
    ("Zr-int64", "raw", set_arg("Zr", lambda a: a.astype(np.int64)), ValueError, "Zr の型 は int32 .*int64"),
    ("Yr-short", "raw", set_arg("Yr", lambda a: a[:2]), ValueError, "Yr の長さ .*2 です"),
    ("Iarr-int16", "raw", set_arg("Iarr", lambda a: a.astype(np.int16)), ValueError, "Iarr の型 は uint16"),
    ("Iarr-short", "raw", set_arg("Iarr", lambda a: a[:1]), ValueError, "Iarr の長さ"),
    ("origin-text", "f64", set_arg("orix", lambda v: "0"), TypeError, None),
    ("nthreads-zero", "f64", set_arg("nthreads", lambda v: 0), ValueError, "nthreads は 1 以上"),
    ("nthreads-float", "f64", set_arg("nthreads", lambda v: 2.0), TypeError, None),
    ("nthreads-overflow", "raw", set_arg("nthreads", lambda v: 2**31), OverflowError, "nthreads"),
    ("flat-missing-key", "f64", lambda args, flat: flat.pop("o_hasfar"), KeyError, "o_hasfar"),
    ("flat-first-missing", "raw", lambda args, flat: [flat.pop("o_w"), flat.pop("g_count")], KeyError, "g_count"),
    ("ngroups-overflow", "f64", set_flat("ngroups", lambda v: 2**32), OverflowError, "ngroups"),
    ("ngroups-text", "f64", set_flat("ngroups", lambda v: "2"), TypeError, None),
    ("ngroups-past-rows", "f64", set_flat("ngroups", lambda v: 4), ValueError, "ngroups は 0〜3"),
    ("ngroups-negative", "f64", set_flat("ngroups", lambda v: -1), ValueError, "ngroups"),
    ("g_target-int64", "f64", set_flat("g_target", lambda a: a.astype(np.int64)), ValueError, "g_target の型 は int32"),
    ("o_view-list", "f64", set_flat("o_view", lambda a: a.tolist()), TypeError, "o_view"),
    ("o_view-15-columns", "f64", set_flat("o_view", lambda a: a[:, :15].copy()), ValueError, "o_view の列数 は 16 .*15"),
    ("o_view-fortran", "f64", set_flat("o_view", np.asfortranarray), ValueError, "o_view は C 連続"),
    ("o_excl-bool", "f64", set_flat("o_excl", lambda a: a.astype(bool)), ValueError, "o_excl の型 は uint8 .*bool"),
    ("o_excl-255-columns", "raw", set_flat("o_excl", lambda a: a[:, :255].copy()), ValueError, "o_excl の列数 は 256"),
    ("o_bb-1d", "f64", set_flat("o_bb", lambda a: a.ravel()), ValueError, "o_bb の次元数 は 2"),
    ("o_near-short", "f64", set_flat("o_near", lambda a: a[:-1]), ValueError, "o_near の行数 は 4 \\(o_type と同じ\\) .*3"),
    ("o_clip-rows", "raw", set_flat("o_clip", lambda a: np.vstack([a, a])), ValueError, "o_clip の行数"),
    ("target-256", "f64", set_flat("g_target", with_item(1, 256)), ValueError, "g_target\\[1\\] は 0〜255"),
    ("target-negative", "raw", set_flat("g_target", with_item(0, -3)), ValueError, "g_target\\[0\\]"),
    ("ops-past-rows", "f64", set_flat("g_count", with_item(2, 9)), ValueError, "g_start\\[2\\], g_count\\[2\\]"),
    ("start-negative", "raw", set_flat("g_start", with_item(1, -1)), ValueError, "g_start\\[1\\]"),
    ("polygon-past-vertices", "f64", set_flat("o_pn", with_item(0, 9)), ValueError, "o_pstart\\[0\\], o_pn\\[0\\]"),
    ("polygon-start-past", "raw", set_flat("o_pstart", with_item(1, 6)), ValueError, "o_pstart\\[1\\]"),
    ("poly_xy-short", "f64", set_flat("poly_xy", lambda a: a[:4].copy()), ValueError, "poly_xy の行数"),
]

REFUSAL_LOG = [
    {"targetClass": 7, "ops": [lasso()]},
    {"targetClass": 2, "ops": [lasso(op="sub", polygon=[[0, 0], [10, 0], [10, 10]])]},
    {"targetClass": 64, "ops": [{"op": "invert"}, {"op": "all"}]},
]


@pytest.mark.parametrize(("driver", "mutate", "error", "match"), [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusal_leaves_classes_unchanged(driver: str, mutate: Mutation, error: type[Exception], match: str | None) -> None:
    block = Block.of([CENTRE, OUTSIDE, CLASS_2, LEFT_EDGE])
    classes = block.classes.copy()
    args = block.f64_args(classes) if driver == "f64" else block.raw_args(classes)
    args["nthreads"] = 4
    flat = flatten(REFUSAL_LOG)
    mutate(args, flat)
    with pytest.raises(error, match=match):
        DRIVERS[driver](**args, flat=flat)
    np.testing.assert_array_equal(classes, block.classes)


def test_refusal_fixture_is_accepted_as_built() -> None:
    for driver in DRIVERS:
        assert run(driver, Block.of([CENTRE, OUTSIDE, CLASS_2, LEFT_EDGE]), REFUSAL_LOG).tolist() == [64] * 4


@pytest.mark.parametrize(("driver", "least", "most"), [("f64", 10, 11), ("raw", 16, 17)])
@pytest.mark.parametrize("change", [-1, 3])
def test_argument_count_says_how_many(driver: str, least: int, most: int, change: int) -> None:
    given = least + change if change < 0 else most + change - 2
    with pytest.raises(TypeError, match=f"apply_groups_{driver}\\(\\) の引数 は {least}〜{most} 個 が必要ですが、{given} 個 です"):
        DRIVERS[driver](*([None] * given))


def test_keyword_arguments_are_matched_by_name() -> None:
    block = Block.of([CENTRE, OUTSIDE])
    classes = block.classes.copy()
    args = block.f64_args(classes)
    with pytest.raises(TypeError, match="知らない引数 'colour'"):
        apply_groups_f64(**args, flat=flatten([]), nthreads=1, colour=1)
    with pytest.raises(TypeError, match="引数 'X' が二度"):
        apply_groups_f64(args["X"], **args, flat=flatten([]), nthreads=1)
    with pytest.raises(TypeError, match="orix は 実数 が必要ですが、str です"):
        apply_groups_f64(**{**args, "orix": "0"}, flat=flatten([]), nthreads=1)


@pytest.mark.parametrize(("block", "error", "match"), [(-1, ValueError, "block は 0 以上"), (2**31, OverflowError, "block"),
                                                   (1.5, TypeError, None)])
def test_bad_cull_block_is_refused(block: object, error: type[Exception], match: str | None) -> None:
    points = random_block(10)
    classes = points.classes.copy()
    with pytest.raises(error, match=match):
        apply_groups_f64(**points.f64_args(classes), flat=flatten(MIXED_LOG), nthreads=2, block=block)
    np.testing.assert_array_equal(classes, points.classes)


@pytest.mark.parametrize("block_points", [1, 7, 256, 1000, 20011, 50000])
def test_culled_equals_unculled_on_any_block_and_thread_count(block_points: int) -> None:
    """Blocks of any size (inside or across the evaluator's own 256-point blocks, or
    more than all points) leave the unculled classes, on one thread or many."""
    points = random_block(20011)
    reference = run("f64", points, MIXED_LOG, nthreads=1)
    for driver in DRIVERS:
        for nthreads in (1, 5):
            np.testing.assert_array_equal(run(driver, points, MIXED_LOG, nthreads, block_points), reference,
                                          err_msg=f"{driver}, {nthreads} threads")


@pytest.mark.parametrize(
    ("groups", "point", "expected"),
    [
        ([{"targetClass": 9, "ops": [{"op": "all"}]}], (np.nan, 0.0, 0.0, 100.0), 9),
        ([{"targetClass": 9, "ops": [{"op": "all", "clip": IDENTITY}]}], (np.nan, 0.0, 0.0, 100.0), 1),
        ([{"targetClass": 9, "ops": [lasso(intMin=0)]}], (0.0, 0.0, -5.0, np.nan), 1),
        ([{"targetClass": 9, "ops": [lasso(intMax=1e9)]}], (0.0, 0.0, -5.0, np.nan), 1),
        ([{"targetClass": 9, "ops": [lasso()]}], (0.0, 0.0, -5.0, np.nan), 9),
        ([{"targetClass": 9, "ops": [lasso(bandFar=float("nan"))]}], (0.0, 0.0, -5.0, 100.0), 1),
    ],
    ids=["all-selects-nan-point", "clip-refuses-nan-point", "nan-intensity-below-any-min",
         "nan-intensity-above-any-max", "nan-intensity-without-range", "nan-far-bound"],
)
def test_nan_fails_every_range_test(groups: list[dict[str, Any]], point: tuple, expected: int) -> None:
    """A NaN coordinate, intensity or bound fails an inclusive range test, as numpy's comparisons do."""
    x, y, z, intensity = point
    classes = np.array([1], dtype=np.uint8)
    apply_groups_f64(np.array([x + ORIGIN[0]]), np.array([y + ORIGIN[1]]), np.array([z + ORIGIN[2]]),
                     np.array([intensity]), classes, *ORIGIN, flatten(groups), 2)
    assert classes[0] == expected


def test_other_python_threads_run_during_a_call() -> None:
    """The interpreter lock is released for the loop: the main thread keeps running
    while a worker thread is inside a long kernel call."""
    block = random_block(800_000)
    angles = np.linspace(0, 2 * np.pi, 4000, endpoint=False)
    circle = np.column_stack([50 + 40 * np.cos(angles), 50 + 40 * np.sin(angles)]).tolist()
    flat = flatten([{"targetClass": 9, "ops": [lasso(polygon=circle)]}])
    classes = block.classes.copy()
    args = block.f64_args(classes)
    timing: dict[str, float] = {}

    def work() -> None:
        timing["start"] = time.perf_counter()
        apply_groups_f64(**args, flat=flat, nthreads=1)
        timing["end"] = time.perf_counter()

    # The main thread wakes every millisecond; it can only do so while it can take
    # the lock, so a lock held through the call shows as one gap as long as the call.
    stamps = [time.perf_counter()]
    worker = threading.Thread(target=work)
    worker.start()
    while worker.is_alive():
        time.sleep(0.001)
        stamps.append(time.perf_counter())
    worker.join()
    duration = timing["end"] - timing["start"]
    assert duration > 0.05, "the call is too short to show anything"
    assert np.diff(stamps).max() < duration / 2

"""Applying an edit log: engine routing, plans, class arrays of every shape, and the driver checks."""

from types import SimpleNamespace

import numpy as np
import pytest

from edit_cases import lasso
from edit_engines import PELLISK, engine_params, needs_pellisk, use_engine
from tavrel import _binding, _replay_numpy, apply_f64_culled, apply_groups, apply_plan_raw, apply_raw_culled, plan_groups, prep_cull

ORIGIN = [0.0, 0.0, 0.0]
A = {"targetClass": 3, "ops": [lasso()]}
B = {"targetClass": 4, "ops": [{"op": "all", "excludeClasses": [3]}]}
C_ = {"targetClass": 6, "ops": [lasso("sub")]}
S1 = {"targetClass": 5, "ops": [{"op": "seg", "ids": [1]}]}
S2 = {"targetClass": 8, "ops": [{"op": "all"}, {"op": "seg", "ids": [2], "mode": "sub"}]}
S3 = {"targetClass": 9, "ops": [{"op": "seg", "ids": [3]}]}


def points(n: int = 6) -> tuple[np.ndarray, ...]:
    X = np.linspace(-0.75, 0.75, n)
    return X, np.zeros(n), np.full(n, -1.0), np.zeros(n)


def test_plan_cuts_runs_at_piece_selections() -> None:
    plan = plan_groups([A, B, S1, C_, S2, S3], False)
    assert [s[0] for s in plan] == ["k", "n", "k", "n", "n"]
    assert plan[0][1] == [A, B] and plan[2][1] == [C_]
    assert plan[1][1] is S1 and plan[3][1] is S2 and plan[4][1] is S3
    assert all(s[2] is None and s[3] is None for s in plan if s[0] == "k")


@pytest.mark.parametrize("groups", [None, []], ids=["none", "empty"])
def test_plan_of_no_groups_is_empty(groups: list | None) -> None:
    assert plan_groups(groups, False) == []


@needs_pellisk
@pytest.mark.parametrize("cull, prepared", [("1", True), ("0", False)], ids=["culling-on", "culling-off"])
def test_plan_flattens_each_run_once(cull: str, prepared: bool, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("LV_CULL", cull)
    plan = plan_groups([A, B, S1], PELLISK)
    flat, prep = plan[0][2], plan[0][3]
    assert flat["ngroups"] == 2 and flat["nops"] == 2
    assert (prep is not None) is prepared


def test_plan_refuses_a_bad_target_before_flattening() -> None:
    with pytest.raises(ValueError, match="分類コードは 0〜255"):
        plan_groups([A, {"targetClass": 300, "ops": []}], False)


@pytest.mark.parametrize("groups", [None, []], ids=["none", "empty"])
def test_no_groups_leave_classes_and_kernel_alone(groups: list | None, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_binding, "_KERNEL", None)
    C = np.array([1, 2, 3], dtype=np.uint8)
    assert apply_groups(*points(3), C, ORIGIN, groups) is C
    assert C.tolist() == [1, 2, 3]
    assert _binding._KERNEL is None


def test_missing_labels_refused_before_the_kernel_loads(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_binding, "_KERNEL", None)
    with pytest.raises(ValueError):
        apply_groups(*points(3), np.zeros(3, dtype=np.uint8), ORIGIN, [S1])
    assert _binding._KERNEL is None


LOG = [A, S1, B, S2, C_]
SEG = np.array([1, 2, 1, 2, 3, 0], dtype=np.uint32)


def expected_classes() -> list[int]:
    """The log replayed group by group by the array replay."""
    C = np.array([0, 0, 2, 2, 0, 0], dtype=np.uint8)
    for g in LOG:
        _replay_numpy(*points(), C, ORIGIN, [g], SEG)
    return C.tolist()


@pytest.mark.parametrize("engine", engine_params())
@pytest.mark.parametrize(
    "make_classes",
    [
        pytest.param(lambda base: base.copy(), id="uint8"),
        pytest.param(lambda base: base.astype(np.int16), id="int16-copied-back"),
        pytest.param(lambda base: base.astype(np.int64), id="int64-copied-back"),
    ],
)
def test_classes_of_any_integer_dtype(engine: str, make_classes, monkeypatch: pytest.MonkeyPatch) -> None:  # type: ignore[no-untyped-def]
    use_engine(monkeypatch, engine)
    C = make_classes(np.array([0, 0, 2, 2, 0, 0], dtype=np.uint8))
    dtype = C.dtype
    assert apply_groups(*points(), C, ORIGIN, LOG, SEG) is C
    assert C.dtype == dtype
    assert C.tolist() == expected_classes()


@pytest.mark.parametrize("engine", engine_params())
def test_classes_land_in_a_structured_point_table(engine: str, monkeypatch: pytest.MonkeyPatch) -> None:
    use_engine(monkeypatch, engine)
    table = np.zeros(6, dtype=[("X", "f8"), ("Classification", "u1"), ("Intensity", "u2")])
    table["Classification"] = [0, 0, 2, 2, 0, 0]
    X, Y, Z, I = points()
    table["X"] = X
    apply_groups(table["X"].copy(), Y, Z, I, table["Classification"], ORIGIN, LOG, SEG)
    assert table["Classification"].tolist() == expected_classes()
    assert table["X"].tolist() == X.tolist()


@pytest.mark.parametrize("engine", engine_params())
def test_no_points(engine: str, monkeypatch: pytest.MonkeyPatch) -> None:
    use_engine(monkeypatch, engine)
    empty = np.zeros(0)
    C = np.zeros(0, dtype=np.uint8)
    apply_groups(empty, empty, empty, empty, C, ORIGIN, LOG, np.zeros(0, dtype=np.uint32))
    assert len(C) == 0


@needs_pellisk
def test_plan_on_raw_chunks_matches_group_by_group_replay(monkeypatch: pytest.MonkeyPatch) -> None:
    """Kernel steps and array steps interleave on one chunk; each sees the classes before it."""
    monkeypatch.setenv("LV_CULL", "1")
    Xr = np.array([-750, -450, -150, 150, 450, 750], dtype=np.int32)
    zero = np.zeros(6, dtype=np.int32)
    Zr = np.full(6, -1000, dtype=np.int32)
    C = np.array([0, 0, 2, 2, 0, 0], dtype=np.uint8)
    plan = plan_groups(LOG, PELLISK)
    apply_plan_raw(plan, PELLISK, Xr, zero, Zr, (0.001, 0.001, 0.001), (0.0, 0.0, 0.0), np.zeros(6, dtype=np.uint16), C, ORIGIN, 2, SEG)
    assert C.tolist() == expected_classes()


def recording_kernel() -> tuple[SimpleNamespace, list]:
    calls: list = []

    def record(C: np.ndarray, block: int = 0) -> None:
        calls.append((len(C), block))

    kern = SimpleNamespace(
        apply_groups_f64=lambda X, Y, Z, I, C, ox, oy, oz, flat, nth, *cull: record(C, *cull),
        apply_groups_raw=lambda Xr, Yr, Zr, sx, sy, sz, ofx, ofy, ofz, I, C, ox, oy, oz, flat, nth, *cull: record(C, *cull),
    )
    return kern, calls


def f64_args(n: int) -> dict:
    return {"X": np.zeros(n), "Y": np.zeros(n), "Z": np.zeros(n), "I": np.zeros(n), "C": np.zeros(n, dtype=np.uint8)}


def raw_args(n: int) -> dict:
    i32 = np.zeros(n, dtype=np.int32)
    return {"Xr": i32, "Yr": i32.copy(), "Zr": i32.copy(), "Iu": np.zeros(n, dtype=np.uint16), "C": np.zeros(n, dtype=np.uint8)}


@pytest.mark.parametrize("n", [0, 16384, 16385], ids=["no-points", "one-full-block", "one-point-over"])
def test_culled_runs_cover_default_blocks(n: int) -> None:
    """One kernel call per step, culling by the default block; none without points."""
    kern, calls = recording_kernel()
    flat = {"nops": 1, "ngroups": 1, "o_view": np.zeros((1, 16)), "o_proj": np.zeros((1, 16)), "o_w": np.zeros(1), "o_h": np.zeros(1),
            "o_bb": np.zeros((1, 4)), "o_hasnear": np.zeros(1, np.int32), "o_near": np.zeros(1), "o_hasfar": np.zeros(1, np.int32),
            "o_far": np.zeros(1), "o_pn": np.zeros(1, np.int32), "o_type": np.zeros(1, np.int32)}  # fmt: skip
    prep = prep_cull(flat)
    apply_f64_culled(kern, **f64_args(n), origin=ORIGIN, flat=flat, prep=prep, nth=1)
    apply_raw_culled(kern, **raw_args(n), sc=(1.0, 1.0, 1.0), of=(0.0, 0.0, 0.0), origin=ORIGIN, flat=flat, prep=prep, nth=1)
    assert calls == ([(n, 16384)] * 2 if n else [])


def broken(args: dict, name: str, value: object) -> dict:
    return {**args, name: value}


F64_REFUSALS = [
    pytest.param(broken(f64_args(4), "X", np.zeros(3)), "配列 X は 1 次元で長さ 4", id="short-X"),
    pytest.param(broken(f64_args(4), "I", np.zeros(4, dtype=np.float32)), "配列 I の型が違います", id="float32-I"),
    pytest.param(broken(f64_args(4), "Y", np.zeros((4, 1))), "配列 Y は 1 次元", id="2d-Y"),
    pytest.param(broken(f64_args(4), "Z", np.zeros(8)[::2]), "配列 Z は 1 次元", id="strided-Z"),
    pytest.param(broken(f64_args(4), "X", [0.0, 0.0, 0.0, 0.0]), "配列 X の型が違います", id="list-X"),
    pytest.param(broken(f64_args(4), "C", np.zeros(4, dtype=np.int8)), "配列 C の型が違います", id="int8-C"),
    pytest.param(broken(f64_args(4), "C", np.zeros(8, dtype=np.uint8)[::2]), "配列 C は 1 次元", id="strided-C"),
]


@pytest.mark.parametrize("args, message", F64_REFUSALS)
def test_f64_driver_checks_arrays_before_the_kernel(args: dict, message: str) -> None:
    kern, calls = recording_kernel()
    with pytest.raises(ValueError, match=message):
        apply_f64_culled(kern, **args, origin=ORIGIN, flat={}, prep=None, nth=1)
    assert calls == []


RAW_REFUSALS = [
    pytest.param(broken(raw_args(4), "Xr", np.zeros(4, dtype=np.int64)), "配列 Xr の型が違います", id="int64-Xr"),
    pytest.param(broken(raw_args(4), "Iu", np.zeros(5, dtype=np.uint16)), "配列 Iu は 1 次元で長さ 4", id="long-Iu"),
    pytest.param(broken(raw_args(4), "Iu", np.zeros(4, dtype=np.int16)), "配列 Iu の型が違います", id="int16-Iu"),
]


@pytest.mark.parametrize("args, message", RAW_REFUSALS)
def test_raw_driver_checks_arrays_before_the_kernel(args: dict, message: str) -> None:
    kern, calls = recording_kernel()
    with pytest.raises(ValueError, match=message):
        apply_raw_culled(kern, **args, sc=(1.0, 1.0, 1.0), of=(0.0, 0.0, 0.0), origin=ORIGIN, flat={}, prep=None, nth=1)
    assert calls == []


def test_read_only_classes_refused() -> None:
    kern, calls = recording_kernel()
    args = f64_args(4)
    args["C"].flags.writeable = False
    with pytest.raises(ValueError, match="配列 C は書き込みできません"):
        apply_f64_culled(kern, **args, origin=ORIGIN, flat={}, prep=None, nth=1)
    assert calls == []


@pytest.mark.parametrize(
    "sc, origin, error",
    [
        pytest.param((1.0, 1.0), ORIGIN, ValueError, id="two-scales"),
        pytest.param((1.0, 1.0, 1.0), [0.0, 0.0], IndexError, id="two-origin-values"),
        pytest.param((1.0, 1.0, 1.0), [0.0, 0.0, "x"], ValueError, id="origin-not-a-number"),
    ],
)
def test_raw_driver_refuses_bad_frames_before_the_kernel(sc: tuple, origin: list, error: type) -> None:
    kern, calls = recording_kernel()
    with pytest.raises(error):
        apply_raw_culled(kern, **raw_args(4), sc=sc, of=(0.0, 0.0, 0.0), origin=origin, flat={}, prep=None, nth=1)
    assert calls == []

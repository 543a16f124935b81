"""The edit-log vocabulary: refusals before any class changes, and the piece-selection tests."""

import numpy as np
import pytest

from edit_cases import IDENTITY, lasso
from edit_engines import engine_params, use_engine
from tavrel import _replay_numpy, apply_groups, check_ops, group_has_seg, has_seg_ops

ORIGIN = [0.0, 0.0, 0.0]
SELECT_ALL = {"targetClass": 5, "ops": [{"op": "all"}]}


def cloud(n: int = 4) -> tuple[np.ndarray, ...]:
    xs = np.linspace(-0.25, 0.25, n)
    return xs, xs.copy(), np.full(n, -1.0), np.zeros(n), np.zeros(n, dtype=np.uint8)


TARGET_REFUSALS = [
    pytest.param(256, ValueError, "分類コードは 0〜255", id="target-256"),
    pytest.param(-1, ValueError, "分類コードは 0〜255", id="target-negative"),
    pytest.param("300", ValueError, "分類コードは 0〜255", id="target-text-out-of-range"),
    pytest.param(1e12, ValueError, "分類コードは 0〜255", id="target-huge"),
    pytest.param("x", ValueError, "分類コードは 0〜255", id="target-not-a-number"),
    pytest.param(None, ValueError, "分類コードは 0〜255", id="target-null"),
]


@pytest.mark.parametrize("engine", engine_params())
@pytest.mark.parametrize("target, error, message", TARGET_REFUSALS)
def test_bad_target_refused_before_any_class_changes(engine: str, target: object, error: type, message: str | None, monkeypatch: pytest.MonkeyPatch) -> None:
    use_engine(monkeypatch, engine)
    X, Y, Z, I, C = cloud()
    groups = [SELECT_ALL, {"targetClass": target, "ops": [{"op": "all"}]}]
    with pytest.raises(error, match=message):
        apply_groups(X, Y, Z, I, C, ORIGIN, groups)
    assert not C.any()


def test_bad_target_refused_by_the_array_replay_itself() -> None:
    X, Y, Z, I, C = cloud()
    with pytest.raises(ValueError, match="分類コードは 0〜255"):
        _replay_numpy(X, Y, Z, I, C, ORIGIN, [SELECT_ALL, {"targetClass": 256, "ops": []}], None)
    assert not C.any()


@pytest.mark.parametrize("target", [0, 255, "255", 255.9], ids=["zero", "255", "text-255", "fraction-below-256"])
def test_target_range_ends_accepted(target: object) -> None:
    X, Y, Z, I, C = cloud()
    _replay_numpy(X, Y, Z, I, C, ORIGIN, [{"targetClass": target, "ops": [{"op": "all"}]}], None)
    assert (C == int(target if not isinstance(target, str) else int(target))).all()


ARRAY_REFUSALS = [
    pytest.param([{"targetClass": 1}], KeyError, "ops", id="group-without-ops"),
    pytest.param([{"ops": [{k: v for k, v in lasso().items() if k != "view"}]}], KeyError, "view", id="lasso-without-view"),
    pytest.param([{"ops": [{k: v for k, v in lasso().items() if k != "polygon"}]}], KeyError, "polygon", id="lasso-without-polygon"),
    pytest.param([{"ops": [lasso(polygon=[])]}], ValueError, "頂点がありません", id="empty-polygon"),
    pytest.param([{"ops": [lasso(polygon=[[1.0, 2.0, 3.0]])]}], ValueError, r"\[x, y\]", id="polygon-vertex-not-a-pair"),
    pytest.param([{"ops": [{"op": "seg", "ids": [1]}]}], ValueError, "塊 ID が渡されていません", id="seg-without-labels"),
    pytest.param([{"ops": [{"op": "all", "clip": []}]}], IndexError, None, id="empty-clip"),
]


@pytest.mark.parametrize("groups, error, message", ARRAY_REFUSALS)
def test_array_replay_refuses_malformed_logs(groups: list, error: type, message: str | None) -> None:
    X, Y, Z, I, C = cloud()
    with pytest.raises(error, match=message):
        _replay_numpy(X, Y, Z, I, C, ORIGIN, groups, None)


def test_origin_needs_three_numbers() -> None:
    X, Y, Z, I, C = cloud()
    with pytest.raises(ValueError):
        _replay_numpy(X, Y, Z, I, C, [0.0, 0.0], [{"ops": [lasso()]}], None)


SEG_OP = {"op": "seg", "ids": [1]}
HAS_SEG = [
    pytest.param({"ops": [SEG_OP]}, True, id="seg-op"),
    pytest.param({"ops": [lasso(), SEG_OP]}, True, id="seg-after-lasso"),
    pytest.param({"ops": []}, False, id="no-ops"),
    pytest.param({"targetClass": 2}, False, id="ops-absent"),
    pytest.param({"ops": [{"ids": [1]}]}, False, id="op-key-absent"),
    pytest.param({"ops": [{"op": "SEG"}]}, False, id="other-case"),
]


@pytest.mark.parametrize("group, expected", HAS_SEG)
def test_group_has_seg(group: dict, expected: bool) -> None:
    assert group_has_seg(group) is expected
    assert has_seg_ops([SELECT_ALL, group]) is expected


@pytest.mark.parametrize("groups", [None, []], ids=["none", "empty"])
def test_no_groups_have_no_seg_ops(groups: list | None) -> None:
    assert has_seg_ops(groups) is False
    check_ops(groups, None)


def test_check_ops_needs_labels_only_for_piece_selections() -> None:
    with pytest.raises(ValueError, match=r"塊ファイル（\.seg）が見つかりません"):
        check_ops([{"ops": [SEG_OP]}], None)
    check_ops([{"ops": [SEG_OP]}], np.zeros(3, dtype=np.uint32))
    check_ops([{"ops": [lasso()]}], None)


@pytest.mark.parametrize("engine", engine_params())
def test_seg_log_without_labels_changes_nothing(engine: str, monkeypatch: pytest.MonkeyPatch) -> None:
    use_engine(monkeypatch, engine)
    X, Y, Z, I, C = cloud()
    with pytest.raises(ValueError, match=r"塊ファイル（\.seg）が見つかりません"):
        apply_groups(X, Y, Z, I, C, ORIGIN, [SELECT_ALL, {"ops": [SEG_OP]}])
    assert not C.any()


def test_clip_and_lasso_combine_with_exclusions() -> None:
    """A clip box bounds eligibility for every kind, so "all" inside a box picks the box only."""
    X = np.array([0.0, 0.4, 0.6])
    Y = np.zeros(3)
    Z = np.zeros(3)
    C = np.array([0, 2, 0], dtype=np.uint8)
    _replay_numpy(X, Y, Z, np.zeros(3), C, ORIGIN, [{"targetClass": 9, "ops": [{"op": "all", "clip": IDENTITY, "excludeClasses": [2]}]}], None)
    assert C.tolist() == [9, 2, 0]

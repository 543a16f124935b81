"""The edit-log vocabulary: class codes, group targets and piece-selection tests.

An edit log is a list of `EditGroup` dicts (`targetClass`, `ops`); each `EditOp`
is a dict whose `op` is "add", "sub", "invert", "all" or "seg" (any other text
acts as "add"). The selection semantics live in `_selection`.
"""

from typing import Any, Sequence

DELETE_CLASS = 64
DUPLICATE_CLASS = 65
NOISE_CLASS = 7

MSG_SEG_IDS_MISSING = "塊の選択で行った編集がありますが、塊 ID が渡されていません"
MSG_SEG_FILE_MISSING = "塊の選択で行った編集がありますが、塊ファイル（.seg）が見つかりません"
MSG_POLYGON_PAIRS = "投げ縄の頂点は [x, y] の組で指定してください"
MSG_POLYGON_EMPTY = "投げ縄に頂点がありません"
MSG_TARGET_RANGE = "分類コードは 0〜255 で指定してください（targetClass: {value!r}）"

EditGroup = dict[str, Any]
EditOp = dict[str, Any]


def group_target(g: EditGroup) -> int:
    """The class a group gives its points: `targetClass` as an integer, 64 when absent.

    A code outside 0-255 would wrap in the uint8 class arrays (and index past the
    kernel's 256-column exclusion table), so it is refused here.
    """
    value = g.get("targetClass", DELETE_CLASS)
    try:
        target = int(value)
    except (TypeError, ValueError, OverflowError):
        raise ValueError(MSG_TARGET_RANGE.format(value=value)) from None
    if not 0 <= target <= 255:
        raise ValueError(MSG_TARGET_RANGE.format(value=value))
    return target


def group_targets(groups: Sequence[EditGroup]) -> list[int]:
    """Every group's target, checked up front so a bad one fails before any class changes."""
    return [group_target(g) for g in groups]


def group_has_seg(g: EditGroup) -> bool:
    return any(op.get("op") == "seg" for op in g.get("ops", []))


def has_seg_ops(groups: Sequence[EditGroup] | None) -> bool:
    return any(group_has_seg(g) for g in groups or [])


def check_ops(groups: Sequence[EditGroup] | None, seg: Any = None) -> None:
    """Refuse a log with piece selections when no piece labels are at hand."""
    if seg is None and has_seg_ops(groups):
        raise ValueError(MSG_SEG_FILE_MISSING)

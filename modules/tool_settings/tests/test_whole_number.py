"""A setting's text as the tools take it: the default when absent, a whole number in range when
set, anything else refused in words that name the variable and its value."""
from __future__ import annotations

import pytest

import tool_settings

REFUSED = "設定（環境変数）LV_X の値「{}」は使えません。{}の整数にするか、設定を消してから、もう一度実行してください"


@pytest.mark.parametrize("text, most, value", [
    (None, None, 7), (" 64 ", None, 64), ("+500", None, 500), ("1", None, 1), ("512", 512, 512),
], ids=["absent", "blanks", "plus-sign", "least", "most"])
def test_taken(monkeypatch: pytest.MonkeyPatch, text: str | None, most: int | None, value: int) -> None:
    if text is None:
        monkeypatch.delenv("LV_X", raising=False)
    else:
        monkeypatch.setenv("LV_X", text)
    assert tool_settings.whole_number("LV_X", 7, most=most) == value


@pytest.mark.parametrize("text, most, bounds", [
    ("", None, "1 以上"), ("abc", None, "1 以上"), ("1e6", None, "1 以上"), ("0", None, "1 以上"), ("-5", None, "1 以上"),
    ("513", 512, "1 以上 512 以下"),
], ids=["empty", "letters", "exponent", "zero", "negative", "beyond-most"])
def test_refused(monkeypatch: pytest.MonkeyPatch, text: str, most: int | None, bounds: str) -> None:
    monkeypatch.setenv("LV_X", text)
    with pytest.raises(tool_settings.SettingError) as refused:
        tool_settings.whole_number("LV_X", 7, most=most)
    assert str(refused.value) == REFUSED.format(text, bounds)
    assert isinstance(refused.value, ValueError)

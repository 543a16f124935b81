"""The tools' settings from the environment (the `LV_` variables): read once, where each
module loads, and refused in words the user acts on.

A setting that is set must hold a whole number in its range (as Python's int reads it);
anything else (an empty text, "abc", 0 where 1 is the least) raises SettingError,
naming the variable and its value. The default applies only when the variable is absent. A
module that reads a setting when it loads lets SettingError leave the import: the launcher
that imports it ends the run with one result line (`refuse`).
"""
from __future__ import annotations

import json
import os

MESSAGE: str = ("設定（環境変数）{name} の値「{value}」は使えません。{range}の整数にするか、"
                "設定を消してから、もう一度実行してください")


class SettingError(ValueError):
    """A setting the tools cannot run with."""


def whole_number(name: str, default: int, least: int = 1, most: int | None = None) -> int:
    """The environment variable `name` as an int from `least` to `most` (no bound when None);
    `default` when it is absent."""
    text = os.environ.get(name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        value = None
    if value is None or value < least or most is not None and value > most:
        bounds = f"{least} 以上" + (f" {most} 以下" if most is not None else "")
        raise SettingError(MESSAGE.format(name=name, value=text, range=bounds))
    return value


def refuse(error: SettingError) -> int:
    """A launcher's end when a module it loads refuses a setting: the failure line, status 1."""
    print(json.dumps({"ok": False, "error": str(error)}), flush=True)
    return 1

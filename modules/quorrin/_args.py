"""The process.py command line, and the conversion of the values its parameter object holds."""
from __future__ import annotations

import json
from typing import Any

from ._errors import ParamError

USAGE: str = "usage: process.py in out op [params] [edit-json] [--overlay-out] [--overlay-in <path>]"
MSG_NOT_A_NUMBER: str = "パラメータ「{key}」には数を指定してください（指定値: {value}）"
MSG_NOT_A_WHOLE_NUMBER: str = "パラメータ「{key}」には整数を指定してください（指定値: {value}）"
MSG_NOT_FINITE: str = "パラメータ「{key}」には有限の数を指定してください（指定値: {value}）"
MSG_NOT_POSITIVE: str = "パラメータ「{key}」には 0 より大きい有限の数を指定してください（指定値: {value}）"
MSG_TOO_SMALL: str = "パラメータ「{key}」（{value}）はこのファイルの範囲に対して小さすぎます。もっと大きな値を指定してください"
# Longest value text a message quotes.
SHOWN_MAX: int = 40

EditDocument = dict[str, Any]


def _read_edit(path: str) -> EditDocument | None:
    """The job file's document when it holds edit groups; anything else counts as no edit."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError, RecursionError):
        return None
    if isinstance(doc, dict) and doc.get("groups"):
        return doc
    return None


def parse_args(argv: list[str]) -> tuple[str, str, str, Any, EditDocument | None, bool, str | None]:
    if len(argv) < 4:
        raise ValueError(USAGE)
    in_path, out_path, op = argv[1], argv[2], argv[3]
    overlay_out = False
    overlay_in_path: str | None = None
    positional: list[str] = []
    rest = argv[4:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a == "--overlay-out":
            overlay_out = True
            i += 1
        elif a == "--overlay-in":
            if i + 1 >= len(rest):
                raise ValueError("--overlay-in にはパスの指定が必要です")
            overlay_in_path = rest[i + 1]
            i += 2
        else:
            positional.append(a)
            i += 1
    params: Any = {}
    if positional and positional[0]:
        try:
            params = json.loads(positional[0])
        except (ValueError, RecursionError):
            params = {}
    edit = _read_edit(positional[1]) if len(positional) > 1 and positional[1] else None
    return in_path, out_path, op, params, edit, overlay_out, overlay_in_path


def _shown(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= SHOWN_MAX else text[: SHOWN_MAX - 1] + "…"


def refused(message: str, params: dict[str, Any], key: str) -> ParamError:
    """The refusal of params[key] in one of the messages above."""
    return ParamError(message.format(key=key, value=_shown(params[key])))


def number(params: dict[str, Any], key: str) -> float:
    """params[key] as a float: a JSON number or numeric text ("0.5", "nan"); anything else is
    refused naming the parameter."""
    value = params[key]
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise refused(MSG_NOT_A_NUMBER, params, key) from None


def whole_number(params: dict[str, Any], key: str) -> int:
    """params[key] as an int: a JSON number cut toward zero, or integer text ("5")."""
    value = params[key]
    try:
        return int(value)
    except (TypeError, ValueError, OverflowError):
        raise refused(MSG_NOT_A_WHOLE_NUMBER, params, key) from None

"""Sentences for the English texts of the stage layer and the codecs, by what they say.

A stage's text starts with its name ("readers.las: ") and often the file it read
("'/data/a.las': "); the rest says what is wrong in the stage layer's own English, or in the
C++ cores' Japanese wording of a refused argument that a filter passes on. Each row below
matches one kind of fault and says it in Japanese of the file concerned."""
from __future__ import annotations

import re
from dataclasses import dataclass

from ._refusals import CUT_OR_MISCOUNTED

# (pattern, sentence): the first row whose pattern is found in the text wins; {file} is the
# file concerned, the pattern's named groups fill the rest.
_ROWS: tuple[tuple[str, str], ...] = (
    # A filter's grid over the file's extent beyond the cores' limit (their own Japanese
    # wording of a refused argument); the key is the filter's cell option.
    (r"(?P<key>\w+) の格子 は \d+ セル以下 が必要ですが",
     "{file}の範囲に対してパラメータ「{key}」が小さすぎるため、格子が大きくなりすぎて処理できません。"
     "「{key}」を大きくしてください"),
    # Option checks of the filters: the options carry the processing parameters' names.
    (r"option '(?P<key>[^']+)' must be a whole number of at least (?P<least>\d+), not (?P<value>.+)",
     "パラメータ「{key}」には {least} 以上の整数を指定してください（指定値: {value}）"),
    (r"option '(?P<key>[^']+)' must be a finite number above 0, not (?P<value>.+)",
     "パラメータ「{key}」には 0 より大きい数を指定してください（指定値: {value}）"),
    (r"option '(?P<key>[^']+)' must be a finite number of at least 0, not (?P<value>.+)",
     "パラメータ「{key}」には 0 以上の数を指定してください（指定値: {value}）"),
    (r"option '(?P<key>[^']+)' must be a finite number, not (?P<value>.+)",
     "パラメータ「{key}」には有限の数を指定してください（指定値: {value}）"),
    (r"option '(?P<key>[^']+)' cannot take the value (?P<value>.+) \(",
     "パラメータ「{key}」に {value} は指定できません"),
    (r"option '(?P<key>[^']+)'", "パラメータ「{key}」の値が正しくありません"),
    # What a file holds.
    (r"not a regular file", "{file}は通常のファイルではありません"),
    (r"not a LAS file|no LASF signature", "{file}は LAS・LAZ・COPC のファイルではありません"),
    (r"unsupported LAS version (?P<version>\S+)", "{file}は対応していない LAS の版（{version}）です"),
    (r"unknown point format (?P<format>\d+)", "{file}の点の形式 {format} には対応していません"),
    (r"scale_(?P<axis>[xyz]) is (?P<value>\S+): coordinates would be lost",
     "{file}のヘッダの座標の倍率（scale_{axis}）が {value} のため、座標を読めません"),
    (r"offset_(?P<axis>[xyz]) is", "{file}のヘッダの座標のオフセット（offset_{axis}）が有限の数ではありません"),
    (r"header states \d+ points but|cut short|file ends inside|runs past|lies past the end|cannot hold|"
     r"past the point data|more than the point data|points but the (hierarchy|chunk table)",
     "{file}は" + CUT_OR_MISCOUNTED),
    (r"LAZ|laszip|chunk|compressed|decompress|damaged file|Lazrs|lazrs",
     "{file}の圧縮された点データが壊れています"),
    (r"record length|records of \d+ bytes|point format \d+ records",
     "{file}の点の記録の長さが点の形式と合いません"),
    (r"header size|point data offset|VLR", "{file}のヘッダが壊れています"),
    (r"E57|e57|XML|xml", "{file}の E57 の中身が壊れているか、対応していない形です"),
    (r"coordinate system|SRS|srs|WKT|wkt", "{file}の座標系を読めません"),
    (r"not finite \(NaN or infinity\)", "書き出す点の座標に有限でない値があります"),
    (r"do not fit 32-bit integers", "書き出す点の座標がファイルの倍率とオフセットでは表せません"),
    (r"Cannot determine (reader|writer)", "{file}の形式を名前から決められません"),
)

# Rows of one stage only, tried first for its texts: ELM's cell is no parameter of the operation.
_STAGE_ROWS: dict[str, tuple[tuple[str, str], ...]] = {
    "filters.elm": ((r"の格子 は \d+ セル以下 が必要ですが",
                     "{file}の範囲が広すぎるため、低い外れ点の除去（ELM）の格子を作れません。ELM を使わずに実行してください"),),
}

_PATTERNS = tuple((re.compile(p), s) for p, s in _ROWS)
_STAGE_PATTERNS = {stage: tuple((re.compile(p), s) for p, s in rows) for stage, rows in _STAGE_ROWS.items()}
# "readers.las: " and "'/the/file': " at the head of a stage's text.
_STAGE = re.compile(r"^(?P<stage>(readers|writers|filters)\.\w+): ")
_QUOTED_PATH = re.compile(r"^'(?P<path>[^']*)': ")


@dataclass(frozen=True)
class StageText:
    stage: str | None
    path: str | None
    fault: str


def split(text: str) -> StageText:
    """The stage, the file and the fault a stage's text names."""
    stage = path = None
    m = _STAGE.match(text)
    if m:
        stage, text = m["stage"], text[m.end():]
    m = _QUOTED_PATH.match(text)
    if m:
        path, text = m["path"], text[m.end():]
    return StageText(stage, path, text)


def sentence_for(fault: str, file: str, stage: str | None = None) -> str | None:
    """The Japanese sentence of a fault text (of `stage`, when known), or None when no row knows it."""
    for pattern, sentence in (*_STAGE_PATTERNS.get(stage or "", ()), *_PATTERNS):
        m = pattern.search(fault)
        if m:
            return sentence.format(file=file, **{k: v for k, v in m.groupdict().items() if v is not None})
    return None

"""Which file an error concerns, marked where the file is read: the reader's own words on
what is wrong then come inside a sentence that names that file and says what to do.

A reader wraps its work in `concerning(path, role)`; an error leaving it carries the mark
(the innermost one wins, so a reader inside another names its own file). The error itself
is not changed: its type and text stay the reader's."""
from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TypeVar

E = TypeVar("E", bound=BaseException)
_MARK = "_failure_texts_concerns"


@dataclass(frozen=True)
class Role:
    """What a file is to the run: `sentence` names it ({file}) and holds the fault ({fault})."""

    sentence: str


POINTS = Role("{file}を読めません（{fault}）")
OVERLAY = Role("{file}（分類の結果）を使えません（{fault}）。分類の処理をやり直してください")
SEGMENT = Role("{file}（樹木分割の結果）を使えません（{fault}）。樹木分割をやり直してください")


@contextmanager
def concerning(path: str | os.PathLike[str], role: Role) -> Iterator[None]:
    """Errors raised inside concern the file at `path`, which is the run's `role`."""
    try:
        yield
    except Exception as e:
        mark(e, path, role)
        raise


def mark(error: E, path: str | os.PathLike[str], role: Role) -> E:
    """`error`, marked as concerning the file at `path` unless it already concerns one."""
    if concern_of(error) is None:
        setattr(error, _MARK, (os.fspath(path), role))
    return error


def concern_of(error: BaseException) -> tuple[str, Role] | None:
    """(path, role) of the file the error was marked with, or None."""
    return getattr(error, _MARK, None)

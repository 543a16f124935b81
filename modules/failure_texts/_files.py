"""The files of one tool run, and how a path met in an error is named to the user."""
from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field


def _absolute(path: str | os.PathLike[str]) -> str:
    return os.path.abspath(os.fsdecode(path))


@dataclass(frozen=True)
class ToolFiles:
    """What a run reads and the one output it writes (its temporaries, spill folder and
    sidecar count as the output); `work` names what the tool does ("エクスポート"). A sentence
    names the output's folder, or `place` where that folder is no user's: a working file the
    program keeps in a folder of its own, which it removes with a failed run, is told by the
    folder that holds that one, still there when the user reads the sentence."""

    inputs: tuple[str, ...] = ()
    output: str | None = None
    work: str = "処理"
    place: str | None = None
    _inputs: tuple[str, ...] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "_inputs", tuple(_absolute(p) for p in self.inputs if p))

    def is_output(self, path: str | os.PathLike[str]) -> bool:
        """The output itself, anything named after it (out.tmp, out.tiles/..., out.classes.json)
        or a hidden sibling made for it (.out.<random>.tmp)."""
        if not self.output:
            return False
        p, out = _absolute(path), _absolute(self.output)
        if p == out or p.startswith(out + "."):
            return True
        return os.path.dirname(p) == os.path.dirname(out) and os.path.basename(p).startswith(
            "." + os.path.basename(out) + ".")

    def is_input(self, path: str | os.PathLike[str]) -> bool:
        return _absolute(path) in self._inputs

    @property
    def main_input(self) -> str | None:
        return self.inputs[0] if self.inputs else None

    @property
    def output_folder(self) -> str | None:
        return os.path.dirname(_absolute(self.output)) if self.output else None

    def folder_named(self, path: str | os.PathLike[str]) -> str:
        """The folder a sentence names for a file at `path`: `place` for the output and what is
        made for it, when given; else the file's own folder."""
        return _absolute(self.place) if self.place and self.is_output(path) else folder_of(path)


def _is_special(path: str) -> bool:
    """A device, FIFO or socket (links followed): no file of the user's folder."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


def file_name(path: str | os.PathLike[str]) -> str:
    """A file as the sentences name it: its name, which the user knows in the folder they chose
    it in. A device, FIFO or socket by the whole path as given: "null" would read as a file of
    that name in some folder, not as /dev/null."""
    text = os.fsdecode(path)
    return text if _is_special(text) else os.path.basename(text.rstrip("/"))


def quoted(path: str | os.PathLike[str]) -> str:
    """file_name in corner brackets."""
    return "「" + file_name(path) + "」"


def folder_of(path: str | os.PathLike[str]) -> str:
    return os.path.dirname(_absolute(path))

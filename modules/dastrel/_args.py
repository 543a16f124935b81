"""The export tool's command line: in out edit.json [format] [--overlay-in <path>] [--keep-deleted]."""
from __future__ import annotations

USAGE: str = "usage: apply_edits.py in out edit.json [format] [--overlay-in <path>] [--keep-deleted]"
MSG_OVERLAY_PATH: str = "--overlay-in にはパスの指定が必要です"
DEFAULT_FORMAT: str = "copc"

# (in_path, out_path, edit_path, fmt, overlay_in_path, keep_deleted)
ExportArgs = tuple[str, str, str, str, "str | None", bool]


def parse_args(argv: list[str]) -> ExportArgs:
    """Options may stand anywhere among the positionals; the word after --overlay-in is its
    path even when it starts with two hyphens, and the last --overlay-in wins."""
    args = argv[1:]
    positionals: list[str] = []
    overlay: str | None = None
    keep_deleted = False
    i = 0
    while i < len(args):
        word = args[i]
        if word == "--overlay-in":
            if i + 1 >= len(args):
                raise ValueError(MSG_OVERLAY_PATH)
            overlay = args[i + 1]
            i += 2
        elif word == "--keep-deleted":
            keep_deleted = True
            i += 1
        else:
            positionals.append(word)
            i += 1
    if not 3 <= len(positionals) <= 4:
        raise ValueError(USAGE)
    fmt = positionals[3] if len(positionals) == 4 else DEFAULT_FORMAT
    return positionals[0], positionals[1], positionals[2], fmt, overlay, keep_deleted

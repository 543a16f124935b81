"""The files an export touches: inputs that must be plain files, the output's ".tmp" sibling,
created exclusively and renamed over the output only when complete. Refusals leave as the
file errors they are (safe_files.NotRegularFile, the stage layer's StageError, heskin's
CopcError); the tool's top level says them in Japanese."""
from __future__ import annotations

import os

import safe_files

from ._errors import ExportError

TMP_SUFFIX: str = ".tmp"
MSG_OUTPUT_IS_INPUT: str = "出力先が入力ファイルと同じです: "

basename = os.path.basename


def require_regular(path: str) -> None:
    """A FIFO or device would block or never end a read; a missing file fails as the system says."""
    safe_files.require_regular(path)


def require_sound_layout(in_path: str) -> None:
    """Every route reads the input by its header (laspy, heskin): a count or length the file
    cannot hold, or a zero scale, is refused first with what is wrong."""
    from pointstages.las.file import open_checked

    open_checked(in_path).close()


def require_copc_record(in_path: str) -> None:
    """A COPC file's LAZ record is held to the rule every reader of a COPC file holds it to
    (heskin.copc_record), whichever route then reads its points: laspy and lazrs take records
    the page cannot read. A file heskin does not read as a COPC file is exported as the LAS or
    LAZ file it is."""
    import heskin

    with safe_files.open_regular(in_path) as f:
        try:
            head = heskin.read_head(f)
        except heskin.CopcError:
            return
    heskin.copc_record(*head)


def require_replaceable(out_path: str) -> None:
    """A folder, FIFO or device at an output (the export or its sidecar) stays; refused
    before any work."""
    safe_files.require_replaceable(out_path)


def refuse_output_among(out_path: str, inputs: list[str]) -> None:
    """Writing over a file the export reads would destroy the data being exported."""
    for path in inputs:
        if _same_file(out_path, path):
            raise ExportError(MSG_OUTPUT_IS_INPUT + out_path)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


def staged(out_path: str) -> str:
    """The output's ".tmp" sibling, where a route leaves the whole output for the tool to put
    into place with its class counts."""
    return out_path + TMP_SUFFIX


def claim_tmp(out_path: str) -> str:
    """The output's ".tmp" sibling, created afresh and exclusively."""
    return safe_files.claim(staged(out_path))


def drop(path: str, out_path: str | None = None) -> None:
    """Remove a temporary on the way out of a failure, and the folder made for it when it
    does not lie beside out_path; the failure itself is what matters."""
    safe_files.remove_quietly(path)
    folder = os.path.dirname(path)
    if out_path is not None and folder != os.path.dirname(out_path):
        try:
            os.rmdir(folder)
        except OSError:
            pass

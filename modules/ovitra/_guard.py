"""The tool run in a child process of its own, watched by this one: a native crash (a decoder
that faults instead of raising) still ends in one result line that names its signal, and
leaves no temporary output behind."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import failure_texts
import safe_files

from ._modes import conversion_output, inputs_named
from ._staging import staging_path

CRASH: str = "変換失敗: {} を読む途中でツールが異常終了しました（シグナル {}）。ファイルが壊れている可能性があります。"


def run_guarded(args: list[str]) -> int:
    """ovitra.main on `args` in a child; its exit status, or 1 with a result line when it died
    by a signal: the signal, or the memory it ran out of where its end shows that
    (failure_texts.Ending)."""
    modules = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = f"import sys; sys.path.insert(0, {modules!r}); import ovitra; sys.exit(ovitra.main())"
    # The child makes its staging entry new or refuses the run: one that stood there before it
    # started is not its own, and stays.
    out = conversion_output(args)
    staging = staging_path(out) if out is not None else None
    ours = staging is not None and not os.path.lexists(staging)
    ending = failure_texts.Ending()
    try:
        # The conversion's one product of matrices (an E57 scan's 3 × 3 rotation) gains nothing
        # from numpy's BLAS threads, which would spin as it loads. In this interpreter's UTF-8
        # mode, the child reads the paths as this process read them.
        child = subprocess.run([sys.executable, "-X", f"utf8={sys.flags.utf8_mode}", "-c", code, *args],
                               env={**os.environ, "OPENBLAS_NUM_THREADS": "1"}, stderr=ending.errors)
        # A child that exited said its own result line; one ended by a signal said none.
        cause = ending.cause(child.returncode) if child.returncode < 0 else None
    finally:
        ending.close()
    if cause is None:
        return child.returncode
    if ours:
        _remove(staging)
    if isinstance(cause, MemoryError):
        error = failure_texts.describe(cause, failure_texts.ToolFiles())
    else:
        names = ", ".join(os.path.basename(p) for p in inputs_named(args))
        error = CRASH.format(names, failure_texts.signal_name(-child.returncode))
    print(json.dumps({"ok": False, "error": error}), flush=True)
    return 1


def _remove(path: str) -> None:
    """The staging a crashed child made: its folder tree (links inside removed, never followed),
    or the temporary file of the stage route."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        safe_files.remove_quietly(path)

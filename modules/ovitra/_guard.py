"""The tool run in a child process of its own, watched by this one: a native crash while
decoding a damaged file (a decoder that faults instead of raising) still ends in one result
line, and leaves no temporary output behind."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys

CRASH: str = "変換失敗: ツールが異常終了しました（シグナル {}）。入力ファイルが壊れている可能性があります。"


def run_guarded(args: list[str]) -> int:
    """ovitra.main on `args` in a child; its exit status, or 1 with a result line when it died
    by a signal. A child killed by SIGKILL (the kernel's out-of-memory killer) ends this
    process the same way, so the program still sees the memory shortage."""
    modules = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = f"import sys; sys.path.insert(0, {modules!r}); import ovitra; sys.exit(ovitra.main())"
    child = subprocess.run([sys.executable, "-c", code, *args])
    if child.returncode >= 0:
        return child.returncode
    if len(args) >= 2 and args[0] != "--check":
        from ._convert import _remove_path

        _remove_path(args[-1] + ".tmp")
    if child.returncode == -signal.SIGKILL:
        os.kill(os.getpid(), signal.SIGKILL)
    print(json.dumps({"ok": False, "error": CRASH.format(-child.returncode)}), flush=True)
    return 1

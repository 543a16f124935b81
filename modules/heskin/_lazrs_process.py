"""A Python process of its own for work beside the caller's that would hold the interpreter
lock (lazrs while it decodes or compresses, libe57 while it writes): the caller's modules on
its path, and one OpenBLAS thread, since it does no linear algebra and numpy's import would
otherwise wake a spinning thread on every processor."""
from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Sequence


def start(program: str, pass_fds: Sequence[int] = ()) -> subprocess.Popen:
    """`python -c program` with pipes for its standard input and output."""
    modules = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.pathsep.join(p for p in (modules, os.environ.get("PYTHONPATH", "")) if p)
    return subprocess.Popen([sys.executable, "-c", program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            pass_fds=tuple(pass_fds),
                            env={**os.environ, "PYTHONPATH": path, "OPENBLAS_NUM_THREADS": "1"})

"""Launcher of the point processing operations: process.py in out op [params] [edit-json]
[--overlay-out] [--overlay-in <path>]; one JSON result line on standard output."""
import os
import sys

# The modules sit beside one another in modules/ (the environment's path file names it too).
_MODULES = os.path.join(os.path.dirname(os.path.realpath(__file__)), os.pardir, os.pardir, "modules")
if os.path.isdir(_MODULES):
    sys.path.insert(0, os.path.normpath(_MODULES))

import quorrin  # noqa: E402

sys.exit(quorrin.main())

"""Launcher of the point processing operations: process.py in out op [params] [edit-json]
[--overlay-out] [--overlay-in <path>]; one JSON result line on standard output."""
import os
import sys

# The modules folder of this checkout (the program reaches this file through a link).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "modules"))

import parent_watch  # noqa: E402

parent_watch.start()  # the tool's processes end with the program that started it

import tool_settings  # noqa: E402

try:
    import quorrin  # noqa: E402  (reads the tools' settings as it loads)
except tool_settings.SettingError as e:
    sys.exit(tool_settings.refuse(e))
sys.exit(quorrin.main())

"""Export with edits applied: in out edit.json [format] [--overlay-in <path>] [--keep-deleted].

Prints one JSON result line on standard output; exit status 0 on success, 1 on failure.
"""
import os
import sys

# The modules folder of this checkout (the program reaches this file through a link).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "modules"))

import parent_watch  # noqa: E402

parent_watch.start()  # the tool's processes end with the program that started it

# The export does no linear algebra: one BLAS thread, or numpy's import would start one on
# every processor, spinning while the export's own processes want them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import tool_settings  # noqa: E402

try:
    import dastrel  # noqa: E402  (reads the tools' settings as it loads)
except tool_settings.SettingError as e:
    sys.exit(tool_settings.refuse(e))
sys.exit(dastrel.main())

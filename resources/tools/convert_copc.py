"""Import check and conversion tool: `convert_copc.py --check <in...>` or
`convert_copc.py <in...> <out.copc.laz>`; one JSON result line on standard output.

The work runs in a watched child process (ovitra.run_guarded), so that even a crash in a
native decoder ends in a result line."""
import os
import sys

# The modules folder of this checkout (the program reaches this file through a link).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))), "modules"))

import parent_watch  # noqa: E402

parent_watch.start()  # the tool's processes end with the program that started it

import ovitra  # noqa: E402

sys.exit(ovitra.run_guarded(sys.argv[1:]))

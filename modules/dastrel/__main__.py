"""python -m dastrel in out edit.json [format] [--overlay-in <path>] [--keep-deleted]"""
import sys

from dastrel import main

sys.exit(main())

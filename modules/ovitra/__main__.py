"""python -m ovitra: the conversion tool itself."""
import sys

from ovitra import main

sys.exit(main())

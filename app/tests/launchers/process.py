"""Test launcher: see scripted.py. Started isolated, it finds scripted.py beside itself."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from scripted import main  # noqa: E402

main()

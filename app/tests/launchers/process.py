"""Test launcher: see scripted.py."""
from scripted import main

main()

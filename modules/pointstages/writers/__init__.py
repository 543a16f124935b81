"""Writer stages, one file each, named after PDAL's (las.py is writers.las)."""

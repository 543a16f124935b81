"""Filter stages, one file each, named after PDAL's (assign.py is filters.assign)."""

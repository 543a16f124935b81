"""LAS and LAZ files: point records <-> PDAL's dimensions, the layout checked against the file's size,
what a header reports, quantisation of coordinates and the writing of records."""

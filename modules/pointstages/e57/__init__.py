"""E57 files: scans read in bounded chunks and written, through libe57."""

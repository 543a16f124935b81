"""Spatial references: WKT and proj4 texts the way PDAL reports them, GeoTIFF keys, and the GeoTIFF
rasters the filters write with them."""

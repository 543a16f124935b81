"""Format and algorithm details the stage files call: LAS dimensions, spatial references,
GeoTIFF keys, quantisation, E57 scans and the expression language of filters.assign."""

"""Points of the stream into a laspy point record of the file's point format."""

import laspy
import numpy as np

SCAN_ANGLE_UNIT = 0.006      # degrees per unit of the 16-bit scan angle (formats 6-10)
CLASS_UNCLASSIFIED = 1       # truth lives beside the file, not in the classification
EXTRA_DIMS: tuple[tuple[str, str, str], ...] = (
    ("height", "f4", "Height above terrain, metres"),
    ("label", "u1", "Kind: 0 ground .. 5 high noise"),
)
# bit positions in the packed bytes: (return number, number of returns, scan direction, edge)
BITS_LEGACY = {"bit_fields": (0, 3, 6, 7)}                                  # formats 0-5
BITS_EXTENDED = {"bit_fields": (0, 4, None, None), "classification_flags": (None, None, 6, 7)}  # formats 6-10


def extra_bytes_params() -> list[laspy.ExtraBytesParams]:
    return [laspy.ExtraBytesParams(name=name, type=kind, description=text) for name, kind, text in EXTRA_DIMS]


def to_record(chunk: np.ndarray, header: laspy.LasHeader, origin: tuple[float, float]) -> laspy.PackedPointRecord:
    """Fills the packed fields directly: laspy's per-bit-field setters cost more than the rest together."""
    fmt = header.point_format
    array = np.zeros(len(chunk), dtype=fmt.dtype())
    names = set(array.dtype.names or ())
    for i, (axis, values) in enumerate((("X", chunk["u"] + origin[0]), ("Y", chunk["v"] + origin[1]),
                                        ("Z", chunk["z"]))):
        array[axis] = np.round((values - header.offsets[i]) / header.scales[i])
    array["intensity"] = chunk["intensity"]
    fields = (chunk["return_number"], chunk["number_of_returns"], chunk["scan_direction"], chunk["edge"])
    for name, shifts in (BITS_EXTENDED if fmt.id >= 6 else BITS_LEGACY).items():
        packed = np.zeros(len(chunk), dtype=np.uint8)
        for values, shift in zip(fields, shifts):
            if shift is not None:
                packed |= values.astype(np.uint8) << np.uint8(shift)
        array[name] = packed
    array["classification" if fmt.id >= 6 else "raw_classification"] = CLASS_UNCLASSIFIED
    array["point_source_id"] = chunk["source"]
    if fmt.id >= 6:
        array["scan_angle"] = np.round(chunk["scan_angle"] / SCAN_ANGLE_UNIT)
    else:
        array["scan_angle_rank"] = np.round(chunk["scan_angle"])
    for name in ("gps_time", "red", "green", "blue", "nir", "height"):
        if name in names:
            array[name] = chunk[name]
    if "label" in names:
        array["label"] = chunk["kind"]
    return laspy.PackedPointRecord(array, fmt)

"""Points of the stream into a laspy point record of the file's point format."""

import laspy
import numpy as np

SCAN_ANGLE_UNIT = 0.006      # degrees per unit of the 16-bit scan angle (formats 6-10)
CLASS_UNCLASSIFIED = 1       # truth lives beside the file, not in the classification
EXTRA_DIMS: tuple[tuple[str, str, str], ...] = (
    ("height", "f4", "Height above terrain, metres"),
    ("label", "u1", "Kind: 0 ground .. 5 high noise"),
)


def extra_bytes_params() -> list[laspy.ExtraBytesParams]:
    return [laspy.ExtraBytesParams(name=name, type=kind, description=text) for name, kind, text in EXTRA_DIMS]


def to_record(chunk: np.ndarray, header: laspy.LasHeader, origin: tuple[float, float]) -> laspy.PackedPointRecord:
    fmt = header.point_format
    names = set(fmt.dimension_names)
    record = laspy.PackedPointRecord.zeros(len(chunk), fmt)
    for axis, values in (("X", chunk["u"] + origin[0]), ("Y", chunk["v"] + origin[1]), ("Z", chunk["z"])):
        i = "XYZ".index(axis)
        record[axis] = np.round((values - header.offsets[i]) / header.scales[i]).astype(np.int32)
    record["intensity"] = chunk["intensity"]
    record["return_number"] = chunk["return_number"]
    record["number_of_returns"] = chunk["number_of_returns"]
    record["scan_direction_flag"] = chunk["scan_direction"]
    record["edge_of_flight_line"] = chunk["edge"]
    record["classification"] = np.full(len(chunk), CLASS_UNCLASSIFIED, dtype=np.uint8)
    record["point_source_id"] = chunk["source"]
    if "scan_angle" in names:
        record["scan_angle"] = np.round(chunk["scan_angle"] / SCAN_ANGLE_UNIT).astype(np.int16)
    else:
        record["scan_angle_rank"] = np.round(chunk["scan_angle"]).astype(np.int8)
    for name in ("gps_time", "red", "green", "blue", "nir"):
        if name in names:
            record[name] = chunk[name]
    if "height" in names:
        record["height"] = chunk["height"]
        record["label"] = chunk["kind"]
    return record

"""What the LAS readers report from a header: spatial reference, metadata keys, quickinfo."""
from __future__ import annotations

from typing import Any

import laspy

from ..srs.describe import describe, describe_crs, SrsDescription
from ..srs.geokeys import GEO_DOUBLE_PARAMS, GEOKEY_DIRECTORY, crs_from_keys, parse_keys
from .dims import dimension_names

PROJECTION_USER: str = "LASF_Projection"
WKT_RECORD_ID: int = 2112


def _projection_records(header: laspy.LasHeader) -> dict[int, bytes]:
    """record id -> payload of the LASF_Projection records (VLRs first, then EVLRs)."""
    out: dict[int, bytes] = {}
    for vlr in list(header.vlrs) + list(header.evlrs or []):
        if str(vlr.user_id).strip() == PROJECTION_USER and vlr.record_id not in out:
            out[vlr.record_id] = bytes(vlr.record_data_bytes())
    return out


def file_srs(header: laspy.LasHeader) -> SrsDescription:
    """The file's spatial reference: WKT record first when the WKT bit is set, else GeoTIFF keys."""
    records = _projection_records(header)
    wkt = records.get(WKT_RECORD_ID, b"").rstrip(b"\0").decode("utf-8", "replace").strip()

    def from_keys() -> SrsDescription:
        if GEOKEY_DIRECTORY not in records:
            return SrsDescription()
        keys = parse_keys(records[GEOKEY_DIRECTORY], records.get(GEO_DOUBLE_PARAMS, b""))
        return describe_crs(crs_from_keys(keys))

    if header.global_encoding.wkt and wkt:
        return describe(wkt)
    found = from_keys()
    return found if found.wkt else describe(wkt)


def header_facts(header: laspy.LasHeader) -> dict[str, Any]:
    """The facts a writer's `forward` option can take over."""
    return {
        "scale": tuple(float(s) for s in header.scales),
        "offset": tuple(float(o) for o in header.offsets),
        "minor_version": int(header.version.minor),
        "dataformat_id": int(header.point_format.id),
    }


def header_metadata(header: laspy.LasHeader, srs: SrsDescription, compressed: bool) -> dict[str, Any]:
    """The metadata keys of readers.las and readers.copc."""
    mins, maxs = header.mins, header.maxs
    meta: dict[str, Any] = {
        "compressed": compressed,
        "count": int(header.point_count),
        "dataformat_id": int(header.point_format.id),
        "global_encoding": int(header.global_encoding.value),
        "major_version": int(header.version.major),
        "minor_version": int(header.version.minor),
        "point_length": int(header.point_format.size),
        "system_id": str(header.system_identifier),
        "software_id": str(header.generating_software),
        "creation_doy": int(header.creation_date.timetuple().tm_yday) if header.creation_date else 0,
        "creation_year": int(header.creation_date.year) if header.creation_date else 0,
        "minx": float(mins[0]), "miny": float(mins[1]), "minz": float(mins[2]),
        "maxx": float(maxs[0]), "maxy": float(maxs[1]), "maxz": float(maxs[2]),
    }
    for i, axis in enumerate("xyz"):
        meta[f"scale_{axis}"] = float(header.scales[i])
        meta[f"offset_{axis}"] = float(header.offsets[i])
    meta.update(srs.metadata())
    return meta


def header_quickinfo(header: laspy.LasHeader, srs: SrsDescription) -> dict[str, Any]:
    """num_points, bounds, dimensions and srs, from the header alone."""
    mins, maxs = header.mins, header.maxs
    return {
        "bounds": {"minx": float(mins[0]), "miny": float(mins[1]), "minz": float(mins[2]),
                   "maxx": float(maxs[0]), "maxy": float(maxs[1]), "maxz": float(maxs[2])},
        "dimensions": ", ".join(dimension_names(header.point_format)),
        "num_points": int(header.point_count),
        "srs": srs.srs(),
    }

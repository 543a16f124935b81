"""The spatial-reference record of a new COPC file, decided from one input.

Sources, in order: the input's own WKT record (copied); the EPSG codes of its GeoKey
directory, resolved through the stage layer unless they contradict what the stage layer
reads from the file itself; the WKT the stage layer reports for the file. Only WKT is
written; GeoKey records are never carried over.
"""
from __future__ import annotations

import json
from typing import Any

_FAUX_SRS: dict[str, Any] = {"type": "readers.faux", "count": 1, "mode": "constant", "bounds": "([0,1],[0,1],[0,1])"}
GEOKEY_VLR_RECORD_ID: int = 34735
GK_PROJECTED: int = 3072
GK_VERTICAL: int = 4096

# proj4 keywords compared between the file's own reading and a candidate code.
_PROJ_KEYS: frozenset[str] = frozenset(
    {"proj", "lat_0", "lon_0", "k", "x_0", "y_0", "units", "ellps", "lat_ts", "zone", "south"})
# GeoKey values outside this range are unset (below 1024) or user-defined (32767).
_CODE_MIN, _CODE_END = 1024, 32767


def _geokey(header: Any, kid: int) -> int | None:
    """The value of the first entry of GeoKey `kid` stored in place (location 0) in the GeoKey
    directory, when it is an EPSG-range code; else None."""
    from pointstages.srs.geokeys import key_entries

    for vlr in header.vlrs:
        try:
            if int(getattr(vlr, "record_id", -1)) != GEOKEY_VLR_RECORD_ID:
                continue
            data = bytes(vlr.record_data_bytes())
        except Exception:
            continue
        for key_id, location, _, value in key_entries(data).tolist():
            if key_id == kid and location == 0:
                return value if _CODE_MIN <= value < _CODE_END else None
    return None


def _epsg_srs(srs_text: str) -> dict[str, Any]:
    """The stage layer's description of the spatial reference text `srs_text` (such as "EPSG:6677+6695")."""
    from pointstages import Pipeline

    stage = dict(_FAUX_SRS)
    stage["spatialreference"] = srs_text
    pipeline = Pipeline(json.dumps({"pipeline": [stage]}))
    pipeline.execute()
    return pipeline.metadata["metadata"]["readers.faux"]["srs"]


def _proj_params(proj4: str | None) -> dict[str, Any]:
    """The compared keywords of a proj4 text; numbers rounded to 9 decimals, "k_0" stored as "k"."""
    params: dict[str, Any] = {}
    for token in (proj4 or "").split():
        if not token.startswith("+"):
            continue
        name, _, value = token[1:].partition("=")
        name = "k" if name == "k_0" else name
        if name not in _PROJ_KEYS:
            continue
        try:
            params[name] = round(float(value), 9)
        except ValueError:
            params[name] = value
    return params


def _quickinfo_srs(src: str) -> dict[str, Any]:
    """The "srs" entry of the stage layer's header summary of `src`; empty on any failure."""
    try:
        from pointstages import Reader

        summaries = Reader(src).pipeline().quickinfo
        first = next((v for v in summaries.values() if v), {})
        return first.get("srs") or {}
    except Exception:
        return {}


def _srs_vlrs(src: str, las: Any) -> list[dict[str, Any]]:
    """[the WKT record for the output] from input `src` (opened as `las` by laspy), or []."""
    import heskin

    for vlr in las.header.vlrs:
        if (vlr.user_id or "").strip() == "LASF_Projection" and vlr.record_id == heskin.WKT_VLR_RECORD_ID:
            return [{"user_id": "LASF_Projection", "record_id": heskin.WKT_VLR_RECORD_ID,
                     "desc": bytes(32), "data": bytes(vlr.record_data_bytes())}]
    described = _quickinfo_srs(src)
    projected = _geokey(las.header, GK_PROJECTED)
    if projected is not None:
        vertical = _geokey(las.header, GK_VERTICAL)
        reference = _proj_params(described.get("proj4"))
        candidates = ([f"EPSG:{projected}+{vertical}"] if vertical is not None else []) + [f"EPSG:{projected}"]
        for i, code in enumerate(candidates):
            try:
                resolved = _epsg_srs(code)
            except Exception:
                continue
            if reference and _proj_params(resolved.get("proj4")) != reference:
                break
            wkt = resolved.get("compoundwkt" if vertical is not None and i == 0 else "horizontal") or ""
            if wkt:
                return [heskin.wkt_vlr(wkt)]
    wkt = ""
    if "AUTHORITY" in (described.get("vertical") or ""):
        wkt = described.get("compoundwkt") or ""
    wkt = wkt or described.get("horizontal") or described.get("wkt") or ""
    return [heskin.wkt_vlr(wkt)] if wkt else []

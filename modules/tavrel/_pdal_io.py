"""Reading a whole point file with the header facts needed to write it back, and the writer
stage of each export format, over the stage layer (pointstages)."""
from __future__ import annotations

import json
from typing import Any

import numpy as np

from ._env import copc_threads

FORMATS: tuple[str, ...] = ("copc", "las", "laz", "e57")
DEFAULT_SCALE: float = 0.01
DEFAULT_OFFSET: float = 0.0

# {"srs": WKT or "", "scale": (x, y, z), "offset": (x, y, z)}
PdalMeta = dict[str, Any]


def _first_srs(meta: dict[str, Any]) -> str:
    srs = meta.get("srs") or {}
    for text in (meta.get("comp_spatialreference"), meta.get("spatialreference"),
                 srs.get("wkt") if isinstance(srs, dict) else None):
        if text:
            return text
    return ""


def meta_from_metadata(metadata: dict[str, Any] | str) -> PdalMeta:
    """The `PdalMeta` of a readers.las metadata document (dict or its JSON text)."""
    if isinstance(metadata, str):
        metadata = json.loads(metadata)
    reader = (metadata.get("metadata") or {}).get("readers.las") or {}
    return {
        "srs": _first_srs(reader),
        "scale": tuple(reader.get(f"scale_{a}", DEFAULT_SCALE) for a in "xyz"),
        "offset": tuple(reader.get(f"offset_{a}", DEFAULT_OFFSET) for a in "xyz"),
    }


def read_with_meta(in_path: str) -> tuple[np.ndarray, PdalMeta]:
    """Every point of a LAS, LAZ or COPC file in one structured array, and its `PdalMeta`."""
    from pointstages import Reader

    pipeline = Reader.las(filename=in_path).pipeline()
    pipeline.execute()
    return pipeline.arrays[0], meta_from_metadata(pipeline.metadata)


def make_writer(out_path: str, meta: PdalMeta, fmt: str = "copc", rgb: bool = True) -> Any:
    """The unexecuted writer stage of `fmt` for `out_path`, carrying `meta`'s scale, offset and srs."""
    from pointstages import Writer

    if fmt == "e57":
        return Writer.e57(filename=out_path)
    sx, sy, sz = meta["scale"]
    ox, oy, oz = meta["offset"]
    options: dict[str, Any] = {"scale_x": sx, "scale_y": sy, "scale_z": sz, "offset_x": ox, "offset_y": oy, "offset_z": oz}
    if meta["srs"]:
        options["a_srs"] = meta["srs"]
    if fmt == "copc":
        options["threads"] = copc_threads()
        return Writer.copc(filename=out_path, **options)
    if fmt in ("las", "laz"):
        options["minor_version"] = 4
        options["dataformat_id"] = 7 if rgb else 6
        options["compression"] = "laszip" if fmt == "laz" else "none"
        return Writer.las(filename=out_path, **options)
    raise ValueError("未知の出力形式: " + fmt)

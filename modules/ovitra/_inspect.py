"""One look at every input before it is validated or converted: the stage layer's header
summary and, for LAS and LAZ, the LAS header through laspy. No point data is read."""
from __future__ import annotations

import ntpath
from typing import Any

import heskin
import safe_files
from pointstages import Reader
from pointstages.private.las_file import open_checked

_LAS_SUFFIXES: tuple[str, ...] = (".las", ".laz")


def basename(p: str) -> str:
    """The last component of a path; Windows separators and drive prefixes count as well."""
    return ntpath.basename(p)


def quickinfo_of(path: str) -> dict[str, Any]:
    """The first non-empty header summary of the reader the file name chooses; {} when none.

    Anything but a regular file (a folder, a FIFO, a device) is refused before it is opened:
    reading a FIFO would wait for ever."""
    try:
        safe_files.require_regular(path)
    except safe_files.NotRegularFile:
        raise OSError("通常のファイルではありません（フォルダや特殊ファイルは取り込めません）") from None
    except OSError as e:
        raise OSError(f"ファイルを開けません（{e.strerror}）") from None
    summaries = Reader(path).pipeline().quickinfo
    return next((v for v in summaries.values() if v), {})


def _srs_entry(info: dict[str, Any]) -> dict[str, Any]:
    return info.get("srs") or {}


def srs_sig(info: dict[str, Any]) -> str:
    """The coordinate system, lower case and single-spaced, for comparing inputs; "" for none."""
    srs = _srs_entry(info)
    for key in ("proj4", "compoundwkt", "wkt", "horizontal"):
        if srs.get(key):
            return " ".join(str(srs[key]).lower().split())
    return ""


def raw_srs(info: dict[str, Any]) -> str:
    srs = _srs_entry(info)
    for key in ("compoundwkt", "wkt", "proj4"):
        if srs.get(key):
            return srs[key]
    return ""


def horiz_unit(info: dict[str, Any]) -> str:
    return (_srs_entry(info).get("units") or {}).get("horizontal") or ""


def is_foot(info: dict[str, Any]) -> bool:
    unit = horiz_unit(info).lower()
    return "foot" in unit or "feet" in unit


def is_degree(info: dict[str, Any]) -> bool:
    """Geographic by the summary's word and every horizontal bound within ±360."""
    srs = _srs_entry(info)
    geographic = srs.get("isgeographic") is True
    geographic |= "degree" in ((srs.get("units") or {}).get("horizontal") or "").lower()
    geographic |= "+proj=longlat" in (srs.get("proj4") or "").lower()
    if not geographic:
        return False
    bounds = info.get("bounds") or {}
    try:
        largest = max(abs(bounds.get(k, 0.0)) for k in ("minx", "maxx", "miny", "maxy"))
    except Exception:
        largest = 1e9
    return largest <= 360


def center_diag(b: dict[str, Any]) -> tuple[float, float, float]:
    """(centre x, centre y, horizontal diagonal) of a bounds dict."""
    minx, maxx = b.get("minx", 0.0), b.get("maxx", 0.0)
    miny, maxy = b.get("miny", 0.0), b.get("maxy", 0.0)
    dx, dy = maxx - minx, maxy - miny
    return (minx + maxx) / 2, (miny + maxy) / 2, (dx * dx + dy * dy) ** 0.5


def extra_dim_names(path: str) -> list[str]:
    """Names of the LAS extra-byte dimensions; [] for other files and any failure."""
    if not path.lower().endswith(_LAS_SUFFIXES):
        return []
    try:
        import laspy

        with laspy.open(path) as f:
            return [str(name) for name in f.header.point_format.extra_dimension_names]
    except Exception:
        return []


def has_crs_vlr(path: str) -> bool:
    """A LAS or LAZ file with any "LASF_Projection" record among its VLRs."""
    if not path.lower().endswith(_LAS_SUFFIXES):
        return False
    try:
        import laspy

        with laspy.open(path) as f:
            return any((v.user_id or "").strip() == "LASF_Projection" for v in f.header.vlrs)
    except Exception:
        return False


def is_copy_only(files: list[dict[str, Any]]) -> bool:
    return len(files) == 1 and files[0]["name"].lower().endswith(".copc.laz")


def dropped_extra_names(files: list[dict[str, Any]]) -> list[str]:
    """The union of the inputs' extra dimensions, in order of first appearance."""
    names: list[str] = []
    for f in files:
        for name in f.get("extra_dims") or []:
            if name not in names:
                names.append(name)
    return names


def gather(paths: list[str], layout: bool = False) -> tuple[list[dict[str, Any]], list[str]]:
    """(ImportFileInfo of each readable input, read-error texts), both in input order. With
    `layout`, a LAS or LAZ input whose counts or lengths the file cannot hold, or a COPC input
    whose hierarchy does not hold, is a read error too: the header summary alone takes them at
    their word, the conversion and the viewer do not."""
    files: list[dict[str, Any]] = []
    errors: list[str] = []
    for p in paths:
        try:
            info = quickinfo_of(p)
            if layout and p.lower().endswith(_LAS_SUFFIXES):
                open_checked(p).close()
                if p.lower().endswith(".copc.laz"):
                    # A COPC input is copied as it is: its hierarchy must hold.
                    heskin.read_layout(p)
        except Exception as e:
            errors.append(f"{basename(p)}: 読み込み失敗: {e}")
            continue
        dims = (info.get("dimensions") or "").lower()
        files.append({
            "path": p,
            "name": basename(p),
            "points": int(info.get("num_points") or 0),
            "srs": srs_sig(info),
            "raw_srs": raw_srs(info),
            "bounds": info.get("bounds") or {},
            "rgb": "red" in dims,
            "degree": is_degree(info),
            "foot": is_foot(info),
            "unit": horiz_unit(info),
            "crs_vlr": has_crs_vlr(p),
            "e57": p.lower().endswith(".e57"),
            "extra_dims": extra_dim_names(p),
        })
    return files, errors

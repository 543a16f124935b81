"""One look at every input before it is validated or converted: the stage layer's header
summary, the facts the build plans its frame from (from the header, or with `survey` from the
points themselves, with the counts of the classes the project gives a meaning of its own),
and a COPC input's header and hierarchy held against the file."""
from __future__ import annotations

import os
from typing import Any

import failure_texts
import heskin
import safe_files
import tavrel
from pointstages import Reader

_LAS_SUFFIXES: tuple[str, ...] = (".las", ".laz")
_POINT_SUFFIXES: tuple[str, ...] = (*_LAS_SUFFIXES, ".e57")
# Classes the project reads as deleted and duplicate points.
RESERVED_CLASSES: tuple[int, ...] = (tavrel.DELETE_CLASS, tavrel.DUPLICATE_CLASS)
# The read error of a file of another kind.
UNSUPPORTED: str = "対応していない形式です（LAS・LAZ・E57 のファイルを選んでください）"
# The most points the viewer loads from one node of a COPC file it opens as it is.
VIEWER_NODE_POINTS: int = 4_000_000


# The last component of a path by the platform's rules: the export tool names files the same way.
basename = os.path.basename


def quickinfo_of(path: str) -> dict[str, Any]:
    """The first non-empty header summary of the reader the file name chooses; {} when none.

    Anything but a regular file (a folder, a FIFO, a device) is refused before it is opened:
    reading a FIFO would wait for ever."""
    safe_files.require_regular(path)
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
    """Whether the inputs are copied as they are: one COPC file whose points lie inside its
    header's bounds and their nodes' cubes, as far as its facts (when there are any) were read
    from them. One whose points do not is built anew from them, as any other input is."""
    if len(files) != 1 or not files[0]["name"].lower().endswith(".copc.laz"):
        return False
    facts = files[0].get("facts")
    return facts is None or (facts.header_holds and facts.nodes_hold)


def dropped_extra_names(files: list[dict[str, Any]]) -> list[str]:
    """The union of the inputs' extra dimensions, in order of first appearance."""
    names: list[str] = []
    for f in files:
        for name in f.get("extra_dims") or []:
            if name not in names:
                names.append(name)
    return names


def _check_copc(path: str, copied: bool) -> None:
    """A COPC input's header and hierarchy must hold (a copied one's, for the viewer too): the
    program's copy refuses the same faults in the same words."""
    if path.lower().endswith(".copc.laz"):
        heskin.check_file(path, VIEWER_NODE_POINTS if copied else heskin.MAX_NODE_POINTS)


def _facts(path: str, name: str, survey: bool) -> tuple[Any, Any]:
    """The input's brandel.InputFacts as its header states them, and as the validation takes
    them: from its points with `survey`, else the header's."""
    import brandel

    stated = brandel.header_facts(path, name)
    if survey:
        return stated, brandel.point_facts(path, name, RESERVED_CLASSES)
    return stated, stated


def read_error(path: str, name: str, e: BaseException) -> str:
    """The read-error text of the input at path: its name as the texts give it and what is
    wrong, in Japanese."""
    import brandel

    if isinstance(e, brandel.BrandelError):
        return str(e)  # names the file itself
    if not path.lower().endswith(_POINT_SUFFIXES):
        fault = UNSUPPORTED
    else:
        fault = failure_texts.fault_phrase(e, failure_texts.ToolFiles((path,)))
    return f"{name}: 読み込み失敗: {fault}"


def gather(paths: list[str], survey: bool = False,
           names: list[str] | None = None) -> tuple[list[dict[str, Any]], list[str]]:
    """(ImportFileInfo of each readable input, read-error texts), both in input order. An input
    whose counts or lengths the file cannot hold, or a COPC input whose hierarchy does not hold,
    is a read error: the header summary alone takes them at their word, the build and the viewer
    do not. With `survey` every input's points are read for their facts. The texts name each
    input by its entry in `names` (a copy by the file it was made of), else by its own name."""
    files: list[dict[str, Any]] = []
    errors: list[str] = []
    copied = len(paths) == 1 and paths[0].lower().endswith(".copc.laz")
    for p, name in zip(paths, names or [failure_texts.file_name(p) for p in paths], strict=True):
        try:
            _check_copc(p, copied)
            info = quickinfo_of(p)
            stated, facts = _facts(p, name, survey)
            stat = os.stat(p)
        except Exception as e:
            errors.append(read_error(p, name, e))
            continue
        dims = (info.get("dimensions") or "").lower()
        bounds = info.get("bounds") or {}
        if facts.bounds_known:
            bounds = {f"{end}{axis}": value for end, values in (("min", facts.mins), ("max", facts.maxs))
                      for axis, value in zip("xyz", values)}
        files.append({
            "path": p,
            "name": name,
            "points": facts.points,
            "srs": srs_sig(info),
            "raw_srs": raw_srs(info),
            "bounds": bounds,
            "rgb": "red" in dims,
            "degree": is_degree(info),
            "foot": is_foot(info),
            "unit": horiz_unit(info),
            "crs_vlr": has_crs_vlr(p),
            "e57": p.lower().endswith(".e57"),
            "extra_dims": extra_dim_names(p),
            "stated": stated,
            "facts": facts,
            "file_id": (stat.st_dev, stat.st_ino),
        })
    return files, errors

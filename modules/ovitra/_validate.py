"""The chosen inputs judged as a whole before an import: blocking errors, warnings for the
user (Japanese sentences) and the total point count; and the tool's check mode, with the same
check of the copy the program makes of a single COPC input.

The check and the conversion run this same validation; the check on facts read from the
points, the conversion on the headers' (the build then plans its frame with the same rules,
from the points where the headers cannot be taken at their word), so both refuse alike.
"""
from __future__ import annotations

import json
import os
import shutil
import tempfile
from typing import Any

import heskin
import tavrel

from ._inspect import RESERVED_CLASSES, basename, center_diag, dropped_extra_names, gather, is_copy_only

CONVERT_BYTES_PER_POINT: int = 120
# Disk of the own route per point (tile files and output), with a margin. An E57 point counts
# twice: the build first turns the scans into a LAS file, which stays beside the tile files
# (100 M E57 points took 7.8 GB, 45 bytes a point being 4.5 GB).
DISK_BYTES_PER_POINT: int = 36
DISK_MARGIN: float = 1.25
# Beyond this multiple of the free commit the memory warning takes its stronger ending.
COMMIT_FACTOR: float = 1.5
GIB: int = 1 << 30
# An input is far away when its nearest other centre lies more than this many largest diagonals off.
GAP_FACTOR: int = 3

mem_status = tavrel.mem_status

# What the import does with a COPC input whose points stray from their nodes' cubes.
_REBUILT = "このファイルはそのままコピーせず、点から作り直して取り込みます。"
_CONVERTED_WITH_OTHERS = "ほかのファイルと同じく、点から変換して取り込みます。"

# How the project reads the reserved classes, for the warning that names them.
RESERVED_MEANING: dict[int, str] = {tavrel.DELETE_CLASS: "分類 64 を削除した点", tavrel.DUPLICATE_CLASS: "分類 65 を重複点"}


def _gb(n: float) -> str:
    """Bytes as whole gigabytes (2^30), halves to even."""
    return str(round(n / GIB))


def _own_route() -> bool:
    return not os.environ.get("LV_CONVERT_PDAL")


def spatial_gap(files: list[dict[str, Any]]) -> str | None:
    """The warning naming every input whose nearest other input lies far off, or None."""
    centers = []
    maxdiag = 0.0
    for f in files:
        cx, cy, diag = center_diag(f["bounds"])
        centers.append((f["name"], cx, cy))
        maxdiag = max(maxdiag, diag)
    if maxdiag <= 0 or len(files) < 2:
        return None
    isolated = []
    for i, (name, cx, cy) in enumerate(centers):
        nn = min(((cx - ox) ** 2 + (cy - oy) ** 2) ** 0.5 for j, (_, ox, oy) in enumerate(centers) if j != i)
        if nn > GAP_FACTOR * maxdiag:
            isolated.append(name)
    if not isolated:
        return None
    return ", ".join(isolated) + " が他のファイルから大きく離れています（別現場の可能性）。このままマージすると離れた点群になります。"


def _resource_warning(total: int, e57_points: int, out_dir_for_check: str | None) -> str | None:
    if _own_route():
        if total <= 0 or not out_dir_for_check:
            return None
        need_disk = int((total + e57_points) * DISK_BYTES_PER_POINT * DISK_MARGIN)
        try:
            free_disk = shutil.disk_usage(out_dir_for_check).free
        except OSError:
            return None
        if need_disk <= free_disk:
            return None
        return (f"取り込みには一時ファイルを含めて約 {_gb(need_disk)} GB の空き容量が必要ですが、保存先の空きは約 "
                f"{_gb(free_disk)} GB です。容量不足で失敗することがあります。（続行は可能です）")
    figures = mem_status()
    if figures is None or total <= 0:
        return None
    phys, commit = figures
    need = total * CONVERT_BYTES_PER_POINT
    if need <= phys:
        return None
    tail = ("この規模ではメモリが尽きて失敗する可能性が高いです。" if need > commit * COMMIT_FACTOR
            else "メモリが尽きると途中で失敗することもあります。")
    return (f"点数が多く（合計 {total:,} 点）、変換に約 {_gb(need)} GB のメモリが必要と見込まれますが、この PC の空きメモリは約 "
            f"{_gb(phys)} GB です。不足分はディスク（仮想メモリ）で肩代わりされるため、完了までに非常に長い時間（数十分以上）が"
            f"かかることがあります。{tail}（続行は可能です）")


def _frame_findings(files: list[dict[str, Any]]) -> tuple[list[str], list[str]]:
    """(errors, warnings) of the build's frame over the inputs: a point format it cannot carry,
    no points at all, inputs too far apart; inputs without points left out. Bounds too far
    apart by the headers alone are the build's to judge: it reads the points first."""
    import brandel

    if not files:
        return [], []
    facts = [f["facts"] for f in files]
    try:
        frame = brandel.plan_frame(facts)
    except brandel.FrameTooWide as e:
        return ([str(e)] if all(f.surveyed for f in facts) else []), []
    except brandel.FrameRefused as e:
        return [str(e)], []
    if not frame.skipped:
        return [], []
    return [], [f"{', '.join(frame.skipped)}: 点が1つもないため、このファイルは取り込みに含めません。"]


def _stretched_headers(files: list[dict[str, Any]]) -> set[int]:
    """Positions of the inputs whose header bounds, wider than their points, stretch the frame
    the build plans from the headers beyond what the output holds while the points' frame fits:
    the build then plans again from the points. A copy takes its file as it is."""
    import brandel

    facts = [f["facts"] for f in files]
    if is_copy_only(files) or not all(f.surveyed for f in facts):
        return set()
    try:
        brandel.plan_frame(facts)
    except brandel.FrameRefused:
        return set()  # refused by the validation itself
    stated = [f["stated"] if f["stated"].bounds_known else f["facts"] for f in files]
    try:
        brandel.plan_frame(stated)
    except brandel.FrameTooWide:
        return {i for i, (s, f) in enumerate(zip(stated, facts)) if _wider(s, f)}
    except brandel.FrameRefused:
        pass
    return set()


def _wider(stated: Any, facts: Any) -> bool:
    """Whether the header's bounds reach more than a step beyond the points on some side."""
    return any(lo < low - step or hi > high + step
               for lo, hi, low, high, step in zip(stated.mins, stated.maxs, facts.mins, facts.maxs, stated.scales))


def _point_warnings(files: list[dict[str, Any]]) -> list[str]:
    """What the points say and the headers did not: bounds that do not hold them or that are far
    wider, a COPC file's nodes that do not hold them, and classes the project reads as deleted
    and duplicate points."""
    warnings = []
    stretched = _stretched_headers(files)
    for i, f in enumerate(files):
        facts = f["facts"]
        if not facts.header_holds or i in stretched:
            warnings.append(f"{f['name']}: ヘッダーに書かれた範囲が点の範囲と合いません。範囲は点から求めて取り込みます。"
                            "（続行は可能です）")
        elif not facts.nodes_hold:
            # Only a single COPC input would have been copied; several are converted whatever they are.
            then = _REBUILT if len(files) == 1 else _CONVERTED_WITH_OTHERS
            warnings.append(f"{f['name']}: 階層の節の立方体の外にある点があります。{then}（続行は可能です）")
        counts = [(c, facts.classes.get(c, 0)) for c in RESERVED_CLASSES]
        found = [(c, n) for c, n in counts if n]
        if found:
            warnings.append(
                f"{f['name']}: " + "、".join(f"分類 {c} の点が {n:,} 点" for c, n in found) + "あります。本アプリでは"
                + "・".join(RESERVED_MEANING[c] for c, _ in found) + "として扱うため、これらの点は書き出しで"
                "「削除・重複点も保持」を選ばない限り除外されます。（続行は可能です）")
    return warnings


def _twice(files: list[dict[str, Any]]) -> str | None:
    """The warning naming every file chosen more than once (by any path)."""
    chosen: dict[tuple[int, int], list[str]] = {}
    for f in files:
        chosen.setdefault(f["file_id"], []).append(f["name"])
    names = [same[0] for same in chosen.values() if len(same) > 1]
    if not names:
        return None
    return f"{', '.join(names)}: 同じファイルが2回以上選ばれています。このまま取り込むと、その点がすべて重なって入ります。"


def validate(files: list[dict[str, Any]], out_dir_for_check: str | None = None) -> tuple[list[str], list[str], int]:
    """(errors, warnings, total points) of the inputs; out_dir_for_check is where the disk estimate looks."""
    errors: list[str] = []
    warnings: list[str] = []
    for f in files:
        if f["degree"]:
            errors.append(f"{f['name']}: 度単位（地理座標系）の点群はインポートできません。投影座標系（メートル）へ変換してください。")
        elif f["foot"]:
            errors.append(f"{f['name']}: 単位がフィート（{f['unit']}）の点群はインポートできません。メートルの投影座標系へ変換してください。")
    frame_errors, frame_warnings = _frame_findings(files)
    errors += frame_errors
    warnings += frame_warnings
    warnings += _point_warnings(files)
    twice = _twice(files)
    if twice:
        warnings.append(twice)
    sigs = {f["srs"] for f in files if f["srs"]}
    if len(sigs) > 1:
        errors.append("座標系（CRS）が異なるファイルが混ざっています。同じ座標系のファイルだけを選んでください。")
    lost = [f["name"] for f in files if not f["srs"] and f["crs_vlr"]]
    if lost:
        warnings.append(f"座標系の情報が入っていますが、読み取れませんでした（{', '.join(lost)}）。"
                        "このまま取り込むと座標系が失われます。座標値そのものは変わりません。（続行は可能です）")
    nocrs = [f["name"] for f in files if not f["srs"] and not f["e57"]]
    if len(files) >= 2 and sigs and nocrs:
        warnings.append(f"座標系（CRS）が記録されていないファイルが混ざっています（{', '.join(nocrs)}）。"
                        "本アプリは座標変換を行わないため、座標系が違うと位置が合いません。重なりを必ず確認してください。")
    total = sum(f["points"] for f in files)
    resource = _resource_warning(total, sum(f["points"] for f in files if f["e57"]), out_dir_for_check)
    if resource:
        warnings.append(resource)
    if len({f["rgb"] for f in files}) == 2:
        warnings.append("色（RGB）を持つファイルと持たないファイルが混在しています。色が一部欠けることがあります。")
    if not is_copy_only(files):
        names = dropped_extra_names(files)
        if names:
            warnings.append(f"このデータには、他のアプリの独自形式の属性（{', '.join(names)}）が含まれています。"
                            "本アプリは標準の LAS 形式のみを扱うため、これらの独自情報はインポート時に除外します。"
                            "座標・色・反射強度・分類は保持されます。")
    if any(f["e57"] for f in files):
        if len(files) >= 2:
            warnings.append("E57 は座標系（CRS）を持たないため、複数ファイルをマージすると位置が合わないことがあります"
                            "（各スキャンの原点が別々の場合）。重なりを必ず確認してください。")
    else:
        gap = spatial_gap([f for f in files if f["points"] > 0])
        if gap:
            warnings.append(gap)
    return errors, warnings, total


def _judged(paths: list[str],
            names: list[str] | None = None) -> tuple[list[dict[str, Any]], list[str], list[str], int]:
    """(ImportFileInfo, errors, warnings, total points) of the inputs as the check judges them:
    their points read, the read errors first; `names` as gather takes them."""
    heskin.start_chunk_reader_ahead()  # the points' reader loads while the headers are read
    files, read_errors = gather(paths, survey=True, names=names)
    errors, warnings, total = validate(files, tempfile.gettempdir())
    return files, read_errors + errors, warnings, total


def do_check(paths: list[str]) -> int:
    """Print the check result of the inputs as one JSON line; 0 whatever it finds. The inputs'
    points are read: what the check says, the import does."""
    files, errors, warnings, total = _judged(paths)
    print(json.dumps({"ok": not errors, "errors": errors, "warnings": warnings, "total_points": total,
                      "files": [{"name": f["name"], "points": f["points"]} for f in files]}), flush=True)
    return 0


def check_copy(source: str, copy: str) -> int:
    """The copy the program made of the COPC file `source`, judged as the check judges `source`
    and named as it: a copy is refused for what the check refuses, in its words (the errors
    joined as a conversion joins them), and one whose points the file does not hold where it
    says ("rebuild") is to be built anew from them, as the check told. Prints one result line;
    0 when it passes, else 1."""
    files, errors, _, _ = _judged([copy], [basename(source)])
    result: dict[str, Any] = {"ok": False, "error": " / ".join(errors)} if errors else {
        "ok": True, "points": files[0]["points"]}
    if not errors and not is_copy_only(files):
        result["rebuild"] = True
    print(json.dumps(result), flush=True)
    return 1 if errors else 0

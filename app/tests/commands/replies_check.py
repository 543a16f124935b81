"""What lumivex-cmd replies is what happened, through the program itself, case by case:
saves on a file system that will not sync a folder (a preloaded fsync, `--unsynced`, failing
for folders) say they saved, with the warning, and the bundle holds and opens with the document
they saved, before and after the lock is taken (a save told as failed, or a journal left for a
later open, would bring back a document the user discarded); every export route over an earlier
export, its folder's sync failing with EIO or EINVAL or working, replies what the disk holds:
the new file, read back, and the class counts beside it that describe it, with the warning when
the folder was not synced; and processing and exports with no cache folder to be had name the
folder they could not make.

Cases that need a mount namespace (unshare -rm) are skipped where none can be had.
Usage: replies_check.py --cmd LUMIVEX_CMD --unsynced LIBRARY
"""
from __future__ import annotations

import errno
import json
import re
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Callable

from faults_check import PYTHON, REPO, Lab, copc_head, expect, overlay_file, read_only, run_checks, stored, zip_of

POINTS = 1000
# The error of a folder's sync as the replies say it.
WHY_UNSYNCED = {errno.EIO: "ディスクの読み書きに失敗しました", errno.EINVAL: "この場所ではできない操作です"}


def unsynced_warning(file: Path, done: str = "保存しました", err: int = errno.EIO) -> str:
    """The beginning of the warning of a file saved (or written, `done`) whose folder could not
    be synced."""
    return f"「{file}」を{done}が、フォルダー「{file.parent}」の変更をディスクに書き込めませんでした（{WHY_UNSYNCED[err]}）。"


def stored_document(bundle: Path) -> dict:
    """The document the bundle's member holds, read by another ZIP reader."""
    with zipfile.ZipFile(bundle) as z:
        return json.loads(z.read("project.json"))


def opened_document(lab: Lab, bundle: Path) -> dict | str:
    status, out, err = lab.run("open_project", {"path": str(bundle)})
    return json.loads(out)["project"] if status == 0 else err


# (id, command, its arguments beside "path" and "project" ({copc}, {overlay} stand for the
# fixtures' paths), the document saved, the bundle before: one the program saved, whose document
# has room; one whose document member has none, so that the edit rebuilds it; or none): every
# save of a bundle in place or to a new name.
SAVES: list[tuple[str, str, dict, dict, str | None]] = [
    ("edit_in_place", "save_project_edit", {}, {"editLog": [{"ops": [{"op": "cls", "to": 6}]}]}, "saved"),
    ("edit_rebuilt", "save_project_edit", {}, {"editLog": [], "note": "outgrown"}, "without room"),
    ("with_overlay", "save_project_with_overlay", {"overlay": "{overlay}"}, {"editLog": [], "note": "overlay"}, "saved"),
    ("save_as", "save_project_bundle", {"copc": "{copc}"}, {"editLog": [], "note": "new"}, None),
]


def saves_on_an_unsynced_folder(lab: Lab, unsynced: Path) -> list[str]:
    faults: list[str] = []
    copc = lab.root / "points.copc.laz"
    copc.write_bytes(copc_head(POINTS))
    overlay = lab.root / "classes.ovl"
    overlay.write_bytes(overlay_file(POINTS))
    fixtures = {"{copc}": str(copc), "{overlay}": str(overlay)}
    preloaded = dict(lab.env, LD_PRELOAD=str(unsynced))
    for row_id, command, extra, document, before in SAVES:
        first = len(faults)
        bundle = lab.root / f"{row_id}.pcproj"
        if before == "saved":
            status, _, err = lab.run("save_project_bundle", {"path": str(bundle), "project": {"editLog": []},
                                                             "copc": str(copc)})
            assert status == 0, err
        elif before == "without room":
            bundle.write_bytes(zip_of([stored("data.copc.laz", copc.read_bytes()), stored("project.json", b"{}")]))
        args = {"path": str(bundle), "project": document, **{k: fixtures.get(v, v) for k, v in extra.items()}}
        plain, lab.env = lab.env, preloaded
        try:
            status, out, err = lab.run(command, args)
        finally:
            lab.env = plain
        reply = json.loads(out) if status == 0 else {}
        if reply.get("ok") is not True or not str(reply.get("warning", "")).startswith(unsynced_warning(bundle)):
            faults.append(f"status {status}, reply [{out or err}], wanted ok with the warning [{unsynced_warning(bundle)}…]")
        faults += [f"left {p.name} beside it" for p in lab.root.glob(bundle.name + ".*") if not p.name.endswith(".lock")]
        # The document saved, whatever reads the bundle, before and after the lock take that
        # finishes an update left half done.
        saved = {**document, "minReaderVersion": 2 if "overlay" in extra else 1}
        if stored_document(bundle) != saved:
            faults.append("the bundle's member does not hold the document saved")
        for moment in ("opened", "opened after the lock take"):
            if moment != "opened":
                lab.run("acquire_project_lock", {"path": str(bundle)})
            if opened_document(lab, bundle) != saved:
                faults.append(f"{moment}, it is not the document saved")
        faults[first:] = [f"{row_id}: {f}" for f in faults[first:]]
    return faults


# (id, command, format): every export route; the batch export's project holds no edit.
EXPORTS: list[tuple[str, str, str]] = [
    ("las", "run_export", "las"),
    ("laz", "run_export", "laz"),
    ("e57", "run_export", "e57"),
    ("copc", "run_export", "copc"),
    ("batch", "run_batch_export", "las"),
]
# The folder's sync after the rename: failing with this error, or working (None).
FOLDER_SYNCS: list[tuple[str, int | None]] = [("EIO", errno.EIO), ("EINVAL", errno.EINVAL), ("synced", None)]
# The earlier export's edit: every point class 6, so that its file and counts differ from the new one's.
EARLIER_EDIT = [{"targetClass": 6, "ops": [{"op": "all"}]}]
# The processing runs, which write through the same replacing as the exports: a new COPC file
# (through its own temporary) and an overlay.
PROCESSING: list[tuple[str, dict]] = [
    ("copc", {"op": "ground", "params": {}, "overlayOut": False}),
    ("overlay", {"op": "ground", "params": {}, "overlayOut": True}),
]


def read_back(path: Path, fmt: str) -> tuple[int, dict[str, int] | None]:
    """The points of an exported file and, but for E57 (which keeps no class), their count by
    class, read by other readers than the export's."""
    import numpy as np

    if fmt == "e57":
        import pye57

        e57 = pye57.E57(str(path))
        try:
            return e57.get_header(0).point_count, None
        finally:
            e57.close()
    import laspy

    las = laspy.read(path)
    codes, counts = np.unique(np.asarray(las.classification), return_counts=True)
    return int(las.header.point_count), {str(int(c)): int(n) for c, n in zip(codes, counts)}


def exports_over_an_unsynced_folder(lab: Lab, unsynced: Path) -> list[str]:
    """Once the new file is renamed over the earlier export, the export has happened: a folder
    that then cannot be synced is a warning, and the class-count file beside it is its own. A
    failure would have to leave the earlier file and class counts as they were. Processing
    outputs are told likewise, by the file the reply names."""
    faults: list[str] = []
    source = lab.root / "points.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", "3000", "--seed", "5", str(source)],
                   check=True, capture_output=True)
    project = lab.root / "site.pcproj"
    status, out, err = lab.run("run_import", {"inputs": [str(source)], "projectPath": str(project)})
    assert status == 0, err
    copc = json.loads(out)["copc"]
    folder = lab.root / "exports"
    folder.mkdir()
    plain = lab.env
    for route, command, fmt in EXPORTS:
        for sync, err_no in FOLDER_SYNCS:
            first = len(faults)
            output = folder / f"{route}-{sync}.{fmt}"
            counts = Path(f"{output}.classes.json")
            status, _, err = lab.run("run_export", {"input": copc, "output": str(output), "format": fmt,
                                                    "origin": [0, 0, 0], "groups": EARLIER_EDIT})
            assert status == 0, err
            earlier = (output.read_bytes(), counts.read_bytes())
            args = ({"project": str(project)} if command == "run_batch_export" else
                    {"input": copc, "origin": [0, 0, 0], "groups": []})
            if err_no is not None:
                lab.env = dict(plain, LD_PRELOAD=str(unsynced), LUMIVEX_TEST_FSYNC_ERRNO=str(err_no))
            try:
                status, out, err = lab.run(command, {**args, "output": str(output), "format": fmt})
            finally:
                lab.env = plain
            reply = json.loads(out) if status == 0 else {}
            if reply.get("ok") is not True:
                faults.append(f"replied {out or err}")
                if tuple(p.read_bytes() if p.exists() else None for p in (output, counts)) != earlier:
                    faults.append("failed, yet the earlier file or its class counts changed")
            else:
                warning = reply.get("warning")
                if err_no is None:
                    if warning is not None:
                        faults.append(f"warned [{warning}] of a folder that was synced")
                elif not str(warning).startswith(wanted := unsynced_warning(output, "書き出しました", err_no)):
                    faults.append(f"warned [{warning}], wanted [{wanted}…]")
                points, classes = read_back(output, fmt)
                doc = json.loads(counts.read_text(encoding="utf-8")) if counts.exists() else {}
                if counts.exists() and counts.read_bytes() == earlier[1]:
                    faults.append("the class counts beside the new file are the earlier export's")
                elif (doc.get("output"), doc.get("output_points")) != (output.name, points) or \
                        classes not in (None, doc.get("classes")):
                    faults.append(f"holds {points} points of classes {classes} beside the class counts {doc}")
            left = sorted(p.name for p in folder.iterdir() if output.name in p.name and p not in (output, counts))
            if left:
                faults.append(f"left {left}")
            faults[first:] = [f"{command} {fmt}, folder {sync}: {f}" for f in faults[first:]]
    lab.env = dict(plain, LD_PRELOAD=str(unsynced))
    try:
        for output, args in PROCESSING:
            status, out, err = lab.run("run_process", {"input": copc, **args, "origin": [0, 0, 0], "groups": []})
            reply = json.loads(out) if status == 0 else {}
            written = Path(reply.get("output", "?"))
            wanted = unsynced_warning(written, "書き出しました")
            if reply.get("ok") is not True or not written.is_file() or not str(reply.get("warning")).startswith(wanted):
                faults.append(f"run_process to {output}: replied {out or err}, wanted ok with [{wanted}…]")
    finally:
        lab.env = plain
    return faults


# (id, setup lines in a mount namespace, the home folder, the folder that cannot be made in
# the one that is there): no cache folder can be made there.
HOMELESS: list[tuple[str, Callable[[Path], str], Callable[[Path], Path], Callable[[Path], tuple[Path, str]]]] = [
    ("home_missing", lambda root: read_only(root / "ro"), lambda root: root / "ro" / "gone",
     lambda root: (root / "ro", "gone")),
    ("home_read_only", lambda root: read_only(root / "home"), lambda root: root / "home",
     lambda root: (root / "home", ".cache")),
]
# (command, its arguments given the input COPC and the lab's folder, the step's prefix): the
# commands that write into the cache folder first.
CACHE_WRITERS: list[tuple[str, Callable[[Path, Path], dict], str]] = [
    ("run_process", lambda src, root: {"input": str(src), "op": "ground", "params": {}, "origin": [0, 0, 0],
                                       "groups": [], "overlayOut": True}, ""),
    ("run_process", lambda src, root: {"input": str(src), "op": "ground", "params": {}, "origin": [0, 0, 0],
                                       "groups": [{"targetClass": 2, "ops": []}], "overlayOut": False}, "temp書込失敗: "),
    ("run_export", lambda src, root: {"input": str(src), "output": str(root / "out.las"), "format": "las",
                                      "origin": [0, 0, 0], "groups": []}, "temp書込失敗: "),
]


def cache_writers_without_a_cache_folder(lab: Lab, _: Path) -> list[str]:
    """Processing and exports write into the cache folder first: one that cannot be made (no home
    folder, a read-only one, XDG_CACHE_HOME unset) is named, in the folder that is there, never a
    file the tool then fails to read or write in it."""
    faults: list[str] = []
    source = lab.root / "points.copc.laz"
    source.write_bytes(copc_head(POINTS))
    (lab.root / "ro").mkdir()
    (lab.root / "home").mkdir()
    plain = lab.env
    for row_id, setup, home, made in HOMELESS:
        there, name = made(lab.root)
        for command, args, step in CACHE_WRITERS:
            lab.env = dict({k: v for k, v in plain.items() if k != "XDG_CACHE_HOME"}, HOME=str(home(lab.root)))
            try:
                got = lab.run(command, args(source, lab.root), setup(lab.root))
            finally:
                lab.env = plain
            first = len(faults)
            expect(faults, got, re.escape(f"{step}フォルダー「{there}」に「{name}」を作れません（読み取り専用の場所です）"))
            faults[first:] = [f"{row_id}, {command} {step}: {f}" for f in faults[first:]]
    return faults


CASES = [saves_on_an_unsynced_folder, exports_over_an_unsynced_folder, cache_writers_without_a_cache_folder]
MOUNTED = {cache_writers_without_a_cache_folder}


if __name__ == "__main__":
    sys.exit(run_checks(CASES, MOUNTED, Lab, unsynced="the library whose fsync fails for folders"))

"""What lumivex-cmd replies is what happened, through the program itself, case by case:
saves on a file system that will not sync a folder (a preloaded fsync, `--unsynced`, failing
for folders) say they saved, with the warning, and the bundle holds and opens with the document
they saved, before and after the lock is taken (a save told as failed, or a journal left for a
later open, would bring back a document the user discarded); and processing and exports with
no cache folder to be had name the folder they could not make.

Cases that need a mount namespace (unshare -rm) are skipped where none can be had.
Usage: replies_check.py --cmd LUMIVEX_CMD --unsynced LIBRARY
"""
from __future__ import annotations

import json
import re
import sys
import zipfile
from pathlib import Path
from typing import Callable

from faults_check import Lab, copc_head, expect, overlay_file, read_only, run_checks, stored, zip_of

POINTS = 1000


def unsynced_warning(bundle: Path) -> str:
    """The beginning of the warning of a bundle saved whose folder could not be synced."""
    return f"「{bundle}」を保存しましたが、フォルダー「{bundle.parent}」の変更をディスクに書き込めませんでした（ディスクの読み書きに失敗しました）。"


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


CASES = [saves_on_an_unsynced_folder, cache_writers_without_a_cache_folder]
MOUNTED = {cache_writers_without_a_cache_folder}


if __name__ == "__main__":
    sys.exit(run_checks(CASES, MOUNTED, Lab, unsynced="the library whose fsync fails for folders"))

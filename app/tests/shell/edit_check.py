"""Drives the editing tools in the real window (run under Xvfb by CTest): refuses a lasso
with one vertex and a depth band with near past far, selects with a lasso through the
depth band and the clip box, takes part away with Alt, classifies, deletes, undoes with
Ctrl+Z, leaves the lasso with Esc, saves with Ctrl+S, exports, reopens; runs ground
extraction and noise removal and undoes them (or sees a failed run leave the log as it
was when the processing tool is not installed), bakes, and runs a batch import and
export. The saved log replayed by tavrel, and the exported file, must hold exactly the
classes the page showed. Keeps report.json and the named screenshots in --out.

Usage: edit_check.py --program PATH --out DIR
"""
from __future__ import annotations

import json
import shutil
import sys
import tempfile
import zipfile
from collections import Counter
from pathlib import Path

import numpy as np

from page_run import check_main, command, page_env, run_page
from window_check import REPO, read_png

SAMPLE = REPO.parent / "shared" / "data" / "las" / "simple.copc.laz"
TOOLS = REPO / "resources" / "tools"





def histogram(classes: np.ndarray) -> dict[str, int]:
    return {str(k): int(v) for k, v in sorted(Counter(classes.tolist()).items())}


def replayed_classes(bundle: Path, tmp: Path) -> tuple[np.ndarray, list]:
    """The bundle's points with its saved edit log replayed by tavrel."""
    import laspy
    sys.path.insert(0, str(REPO / "modules"))
    import tavrel
    with zipfile.ZipFile(bundle) as z:
        project = json.loads(z.read("project.json"))
        copc = tmp / "saved.copc.laz"
        copc.write_bytes(z.read("data.copc.laz"))
    las = laspy.read(copc)
    C = np.asarray(las.classification, dtype=np.uint8).copy()
    X, Y, Z = (np.asarray(a, dtype=np.float64) for a in (las.x, las.y, las.z))
    tavrel.apply_groups(X, Y, Z, np.asarray(las.intensity, dtype=np.float64), C, project["origin"], project.get("editLog", []))
    return C, project.get("editLog", [])


def point_pixels(path: Path) -> int:
    """Pixels of drawn points in the open part of the view (between the panels)."""
    width, height, bpp, rows = read_png(path)
    image = np.frombuffer(rows, dtype=np.uint8).reshape(height, width, bpp)[20:760, 280:1120, :3].astype(int)
    return int((np.abs(image - 26).max(axis=2) > 24).sum())


def selected_pixels(path: Path) -> int:
    width, height, bpp, rows = read_png(path)
    image = np.frombuffer(rows, dtype=np.uint8).reshape(height, width, bpp)[:, :, :3].astype(int)
    # The selection tint: strong red and green, little blue.
    return int(((image[:, :, 0] > 200) & (image[:, :, 1] > 170) & (image[:, :, 2] < 110)).sum())


def run(program: Path, out: Path) -> list[str]:
    faults: list[str] = []

    def check(ok: bool, what: str) -> None:
        if not ok:
            faults.append(what)

    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.png"):
        old.unlink()
    cli = program.parent / "src" / "cli" / "lumivex-cmd"
    has_process = (TOOLS / "process.py").exists()
    has_export = (TOOLS / "apply_edits.py").exists()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        env = page_env(tmp)
        bundle = tmp / "site.pcproj"
        command(cli, env, "run_import", {"inputs": [str(SAMPLE)], "projectPath": str(bundle)})
        batch_project = tmp / "other.pcproj"
        shutil.copy(bundle, batch_project)
        batch_out = tmp / "batch-out"
        batch_out.mkdir()
        test = {"bundle": str(bundle), "export": str(tmp / "export.las"), "batchInput": str(SAMPLE.with_name("simple.laz")),
                "batchProject": str(batch_project), "batchOut": str(batch_out)}
        r, faults = run_page(program, out, env, tmp, "edit_selftest.js", test, timeout=600)
        if faults:
            return faults

        check(r["open"]["ok"] and r["open"]["edits"]["edits"] == 0, f"open {r['open']}")
        bad = r["badInput"]
        check("3 点以上" in bad["oneVertex"]["status"]["text"] and bad["oneVertex"]["edits"]["selected"] == 0,
              f"a one-vertex lasso is refused {bad['oneVertex']}")
        check("「近」が「遠」" in bad["band"]["status"]["text"] and bad["band"]["edits"]["selected"] == 0, f"near past far is refused {bad['band']}")
        s = r["select"]
        check(s["selected"]["selected"] > 0, f"the lasso selects {s['selected']}")
        check(0 < s["erased"]["selected"] < s["selected"]["selected"], f"Alt takes points away {s['erased']}")
        check(s["classified"]["edits"] == 1 and s["classified"]["classCounts"].get("6", 0) == s["erased"]["selected"],
              f"classify gives the selection class 6 {s['classified']}")
        check(selected_pixels(out / "selected.png") > 50, "the selection is drawn")
        d = r["deleteUndo"]
        check(d["deleted"]["edits"] == 2 and d["deleted"]["classCounts"].get("64", 0) > 0, f"delete {d['deleted']}")
        check(d["undone"]["edits"] == 1 and "64" not in d["undone"]["classCounts"], f"Ctrl+Z undoes the delete {d['undone']}")
        check(d["modeAfterEsc"] is None, "Esc leaves the lasso")

        sv = r["save"]
        check(sv["status"]["ok"], f"save {sv}")
        classes, log = replayed_classes(bundle, tmp)
        check(len(log) == 1 and log[0]["targetClass"] == 6 and {"view", "proj", "polygon", "width", "height", "clip", "bandNear"} <= set(log[0]["ops"][0]),
              f"the saved log {json.dumps(log)[:300]}")
        check(histogram(classes) == sv["counts"], f"tavrel on the saved log {histogram(classes)} != page {sv['counts']}")
        if has_export:
            e = r["export"]
            check(e["answered"] and e["status"]["ok"], f"export {e}")
            if Path(test["export"]).exists():
                import laspy
                exported = np.asarray(laspy.read(test["export"]).classification, dtype=np.uint8)
                check(histogram(exported) == sv["counts"], f"exported classes {histogram(exported)} != page {sv['counts']}")
        ro = r["reopen"]
        check(ro["ok"] and ro["edits"]["edits"] == 1 and ro["edits"]["classCounts"] == sv["counts"], f"reopen {ro}")

        p = r["process"]
        if has_process:
            check(p["ground"]["status"]["ok"] and p["ground"]["edits"]["edits"] == 0, f"ground {p['ground']}")
            check(p["denoise"] and p["denoise"]["status"]["ok"] and p["denoise"]["edits"]["processUndo"], f"denoise {p['denoise']}")
            check(p["undo"] and p["undo"]["status"]["ok"] and p["undo"]["edits"]["classCounts"] == p["ground"]["edits"]["classCounts"],
                  f"undo of the denoise restores the ground result {p['undo']}")
        else:
            check(not p["ground"]["status"]["ok"] and "編集はそのまま" in p["ground"]["status"]["text"]
                  and p["ground"]["edits"]["edits"] == p["before"]["edits"] and p["ground"]["edits"]["classCounts"] == p["before"]["classCounts"],
                  f"a failed run leaves the log and the classes {p['ground']}")
        b = r["bake"]
        if has_process:
            check(b["status"]["ok"] and b["after"]["edits"] == 0, f"bake empties the log {b}")
        else:
            check(not b["status"]["ok"] and b["after"]["edits"] == b["before"]["edits"], f"a failed bake keeps the log {b}")
        bt = r["batch"]
        check(bt["import"]["added"] and bt["import"]["status"]["ok"] and (batch_out / "simple.pcproj").exists(), f"batch import {bt['import']}")
        if has_export:
            check(bt["export"]["status"]["ok"] and (batch_out / "other.laz").exists(), f"batch export {bt['export']}")
        cv = r["clipView"]
        full, thin = point_pixels(out / "box-full.png"), point_pixels(out / "box-thin.png")
        check(cv["step"].startswith("送り ") and thin < full, f"a thinner clip box shows fewer points ({thin} of {full}) {cv}")
    return faults


if __name__ == "__main__":
    sys.exit(check_main("edit check", run))

"""Drives the editing tools in the real window (run under Xvfb by CTest): refuses a lasso
with one vertex and a depth band with near past far (a lasso that then succeeds takes the
refusal away), switches the clip box on (it holds every point), selects with a lasso
through the depth band and the clip box, takes part away with Alt, classifies, deletes,
undoes with Ctrl+Z (Ctrl+Shift+Z undoes nothing), leaves the lasso with Esc, saves with
Ctrl+S, exports, reopens (the clip box's mode buttons show its handle's mode); deletes points (their class hidden) and classifies a lasso
over them from another side, which leaves them deleted in the page, in tavrel's replay of
the saved log and in its export by every route; runs ground extraction, noise removal and
duplicate thinning and undoes them (or sees a failed run leave the log as it was when the
processing tool is not installed), bakes, and runs a batch import (its check's warnings
listed under each file) and export, the clip box's pad shown beside the open right panel;
takes the automatic height range over the points drawn. The saved log replayed by tavrel,
and the exported file, must hold exactly the classes the page showed. Holds Space with the
clip box on. On a generated forest plot: a lasso in the clip box, then the ground hidden,
shown, locked and the box thinned, the counter following each, classifies only the points
still selected, in the page and in tavrel's replay of the saved log; the selection counter
counts the selected points, those of nodes not yet loaded too; the pieces are prepared, one is picked and classified, and the saved
log replayed by tavrel on the saved segment file changes exactly that piece's points.
Keeps report.json and the named screenshots in --out.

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

from page_run import Faults, check_main, command, page_env, run_page, start_run
from window_check import REPO, read_png, sample_data

SAMPLE = sample_data.path("las/simple.copc.laz")
TOOLS = REPO / "resources" / "tools"
# Above the smallest point budget of "表示品質" (200,000), so that part of it waits for the full one.
FOREST_POINTS = 240_000
PIECE_CLASS = 5


def write_forest(path: Path) -> None:
    """A terrestrial forest plot with its ground classified, as LAS."""
    sys.path[:0] = [str(REPO / "modules"), str(REPO / "tools")]
    from pointstages import Writer
    from synthcloud import forest_plot

    plot = forest_plot(FOREST_POINTS, seed=3)
    a = np.zeros(FOREST_POINTS, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Intensity", "u2"), ("Classification", "u1")])
    a["X"], a["Y"], a["Z"] = (plot.xyz + [-10000.0, -30000.0, 35.0]).T
    a["Classification"] = plot.classification
    a["Intensity"] = 800
    Writer.las(filename=str(path), minor_version=4, dataformat_id=6, scale_x=0.001, scale_y=0.001,
               scale_z=0.001).pipeline(a).execute()


# A flat field with a tenth of its points deleted far above it (class 64, hidden from the start).
MARKED_POINTS = 20_000
MARKED_HEIGHT = 300.0


def write_marked(path: Path) -> None:
    """Points 0 to 10 m high, a tenth of them deleted and lying at 300 m, as LAS."""
    sys.path[:0] = [str(REPO / "modules")]
    from pointstages import Writer

    rng = np.random.default_rng(5)
    a = np.zeros(MARKED_POINTS, dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Classification", "u1")])
    a["X"], a["Y"] = rng.uniform(0, 100, MARKED_POINTS) + 500_000, rng.uniform(0, 100, MARKED_POINTS) + 4_000_000
    a["Z"] = rng.uniform(0, 10, MARKED_POINTS)
    a["Classification"] = 1
    a["Z"][::10], a["Classification"][::10] = MARKED_HEIGHT, 64
    Writer.las(filename=str(path), minor_version=4, dataformat_id=6, scale_x=0.001, scale_y=0.001,
               scale_z=0.001).pipeline(a).execute()


def histogram(classes: np.ndarray) -> dict[str, int]:
    return {str(k): int(v) for k, v in sorted(Counter(classes.tolist()).items())}


def replayed_classes(bundle: Path, tmp: Path, log: list | None = None) -> tuple[np.ndarray, list, np.ndarray | None]:
    """The bundle's points with its saved edit log (or `log`) replayed by tavrel on the
    bundle's segment file, when it has one: (classes, the log, the piece numbers)."""
    import laspy
    sys.path.insert(0, str(REPO / "modules"))
    import tavrel
    with zipfile.ZipFile(bundle) as z:
        project = json.loads(z.read("project.json"))
        copc = tmp / "saved.copc.laz"
        copc.write_bytes(z.read("data.copc.laz"))
        seg_path = tmp / "saved.seg"
        has_seg = "segment.seg" in z.namelist()
        if has_seg:
            seg_path.write_bytes(z.read("segment.seg"))
    las = laspy.read(copc)
    C = np.asarray(las.classification, dtype=np.uint8).copy()
    X, Y, Z = (np.asarray(a, dtype=np.float64) for a in (las.x, las.y, las.z))
    seg = np.array(tavrel.read_seg(str(seg_path), len(C))) if has_seg else None
    log = project.get("editLog", []) if log is None else log
    tavrel.apply_groups(X, Y, Z, np.asarray(las.intensity, dtype=np.float64), C, project["origin"], log, seg)
    return C, log, seg


def check_forest(r: dict, bundle: Path, tmp: Path, check) -> None:
    """The selection counter within a small display budget, and a piece classified and saved."""
    lc = r["loadingCounts"]
    before, after = lc["before"], lc["after"]
    check(lc["opened"] and lc["all"] and before["view"]["visiblePoints"] < FOREST_POINTS == after["view"]["visiblePoints"],
          f"the forest plot opens within the small budget, then whole {lc['opened']} {lc['all']} "
          f"{before['view']['visiblePoints']} {after['view']['visiblePoints']}")
    ops = after["edits"]["selection"]
    marked, _, _ = replayed_classes(bundle, tmp, [{"targetClass": 200, "ops": ops}])
    covered = int((marked == 200).sum())
    shown = after["edits"]["selected"]
    check(0 < before["edits"]["selected"] == shown == covered,
          f"the counter counts the selected points, loaded or not: {before['edits']['selected']} "
          f"within the small budget, {shown} with every point drawn, tavrel {covered}")
    check(all(e["counter"].startswith(f"選択 {shown:,} 点 /") for e in (before["edits"], after["edits"])),
          f"the counter shows the count: {before['edits']['counter']}, {after['edits']['counter']}")
    check(sum(after["edits"]["classCounts"].values()) == FOREST_POINTS, f"class counts over the whole plot {after['edits']['classCounts']}")

    pc = r["pieces"]
    check(pc["prepared"]["ok"] and pc["picked"] is not None and pc["selected"]["selected"] >= 200,
          f"pieces prepared and one picked {pc['prepared']} {pc['picked']} of {pc['spots']} spots")
    check(pc["saved"]["ok"], f"save after classifying a piece {pc['saved']}")
    with zipfile.ZipFile(bundle) as z:
        check("segment.seg" in z.namelist(), f"the saved bundle holds the pieces {z.namelist()}")
        if "segment.seg" not in z.namelist():
            return
    classes, log, seg = replayed_classes(bundle, tmp)
    original, _, _ = replayed_classes(bundle, tmp, [])
    ids = [i for op in (log[0]["ops"] if log else []) for i in op.get("ids", [])]
    check(len(log) == 1 and log[0]["targetClass"] == PIECE_CLASS and [op["op"] for op in log[0]["ops"]] == ["seg"] and ids,
          f"the saved log {json.dumps(log)[:300]}")
    piece = np.isin(seg, ids)
    changed = classes != original
    check(changed.any() and np.array_equal(changed, piece & (original != PIECE_CLASS)),
          f"tavrel changes exactly the piece's points: {int(changed.sum())} changed, piece {int(piece.sum())}")
    check(pc["selected"]["selected"] == int(piece.sum()), f"the page selected the piece's points {pc['selected']['selected']} != {int(piece.sum())}")
    check(pc["classified"]["classCounts"] == histogram(classes), f"page {pc['classified']['classCounts']} != tavrel {histogram(classes)}")
    ro = pc["reopened"]
    check(ro["ok"] and ro["status"]["ok"] and ro["edits"]["edits"] == 1 and ro["edits"]["classCounts"] == histogram(classes),
          f"the reopened project shows the piece's class {ro}")
    export = tmp / "forest-export.las"
    if (TOOLS / "apply_edits.py").exists():
        import laspy
        check(pc["exported"]["ok"] and export.exists(), f"export with the piece's edit {pc['exported']}")
        if export.exists():
            exported = histogram(np.asarray(laspy.read(export).classification, dtype=np.uint8))
            check(exported == histogram(classes), f"exported classes {exported} != tavrel {histogram(classes)}")


def check_scoped(r: dict, bundle: Path, tmp: Path, check) -> None:
    """A selection kept to what the user sees: the counter after each change of the
    hidden and locked classes and of the clip box, and the classes the classify gave."""
    sc = r["scoped"]
    counts = [sc[k]["selected"] for k in ("lassoed", "hidden", "shown", "locked", "thinned")]
    lassoed, hidden, shown, locked, thinned = counts
    check(sc["opened"] and 0 < hidden < lassoed == shown and locked == hidden and 0 < thinned < locked,
          f"the selection follows the ground hidden, shown and locked and the box thinned {counts}")
    check(all(f"選択 {n:,} 点" in sc[k]["counter"] for k, n in zip(("lassoed", "hidden", "shown", "locked", "thinned"), counts)),
          f"the counter shows each count {[sc[k]['counter'] for k in ('lassoed', 'hidden', 'shown', 'locked', 'thinned')]}")
    given = sc["classified"]["classCounts"]
    check(given.get("6") == thinned and given.get("2") == sc["before"].get("2"),
          f"the classify gives class 6 to the {thinned} points selected, the ground left: {given} (before {sc['before']})")
    check(sc["saved"]["status"]["ok"], f"save {sc['saved']}")
    classes, log, _ = replayed_classes(bundle, tmp)
    original, _, _ = replayed_classes(bundle, tmp, [])
    ops = log[0]["ops"] if len(log) == 1 else []
    check([op["op"] for op in ops] == ["add", "invert", "invert"] and all(2 in op.get("excludeClasses", []) for op in ops),
          f"the saved log keeps the lasso to the ground locked and the box thinned {json.dumps(log)[:300]}")
    check(histogram(classes) == sc["saved"]["counts"] and int((classes != original).sum()) == thinned
          and not (classes[original == 2] != 2).any(),
          f"tavrel on the saved log {histogram(classes)} != page {sc['saved']['counts']}")


EXPORT_FORMATS = ("copc", "las", "laz", "e57")


def check_exports(cli: Path, env: dict, bundle: Path, tmp: Path, counts: dict[str, int], check) -> None:
    """The saved log exported by every route: the classes the page shows, deleted and
    duplicate points dropped (an E57 has no class field: its sidecar counts them)."""
    import laspy
    with zipfile.ZipFile(bundle) as z:
        project = json.loads(z.read("project.json"))
        copc = tmp / "hidden.copc.laz"
        copc.write_bytes(z.read("data.copc.laz"))
    kept = {code: n for code, n in counts.items() if code not in ("64", "65")}
    for fmt in EXPORT_FORMATS:
        out = tmp / f"hidden-export.{'copc.laz' if fmt == 'copc' else fmt}"
        reply = command(cli, env, "run_export", {"input": str(copc), "output": str(out), "format": fmt,
                                                 "origin": project["origin"], "groups": project["editLog"]})
        sidecar = json.loads(Path(str(out) + ".classes.json").read_text())
        exported = sidecar["classes"] if fmt == "e57" else histogram(np.asarray(laspy.read(out).classification, dtype=np.uint8))
        check(reply["ok"] and {k: v for k, v in exported.items() if v} == kept and sidecar["output_points"] == sum(kept.values()),
              f"{fmt} export of the saved log {exported} (sidecar {sidecar['classes']}) != page {kept}")


def point_pixels(path: Path) -> int:
    """Pixels of drawn points in the open part of the view (between the panels)."""
    width, height, bpp, rows = read_png(path)
    image = np.frombuffer(rows, dtype=np.uint8).reshape(height, width, bpp)[20:760, 280:1120, :3].astype(int)
    return int((np.abs(image - 26).max(axis=2) > 24).sum())


def changed_pixels(a: Path, b: Path) -> int:
    """Pixels that differ clearly between two snapshots in the open part of the view."""
    (wa, ha, pa, ra), (wb, hb, pb, rb) = read_png(a), read_png(b)
    if (wa, ha) != (wb, hb):
        return wa * ha
    first = np.frombuffer(ra, dtype=np.uint8).reshape(ha, wa, pa)[20:760, 280:1120, :3].astype(int)
    second = np.frombuffer(rb, dtype=np.uint8).reshape(hb, wb, pb)[20:760, 280:1120, :3].astype(int)
    return int((np.abs(first - second).max(axis=2) > 40).sum())


def selected_pixels(path: Path) -> int:
    width, height, bpp, rows = read_png(path)
    image = np.frombuffer(rows, dtype=np.uint8).reshape(height, width, bpp)[:, :, :3].astype(int)
    # The selection tint: strong red and green, little blue.
    return int(((image[:, :, 0] > 200) & (image[:, :, 1] > 170) & (image[:, :, 2] < 110)).sum())


def run(program: Path, out: Path) -> list[str]:
    faults = Faults()
    check = faults.check
    cli = start_run(program, out)
    has_process = (TOOLS / "process.py").exists()
    has_export = (TOOLS / "apply_edits.py").exists()
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        env = page_env(tmp)
        bundle = tmp / "site.pcproj"
        command(cli, env, "run_import", {"inputs": [str(SAMPLE)], "projectPath": str(bundle)})
        batch_project = tmp / "other.pcproj"
        shutil.copy(bundle, batch_project)
        hidden = tmp / "hidden.pcproj"
        shutil.copy(bundle, hidden)
        batch_out = tmp / "batch-out"
        batch_out.mkdir()
        write_marked(tmp / "marked.las")
        forest = tmp / "forest.pcproj"
        write_forest(tmp / "forest.las")
        command(cli, env, "run_import", {"inputs": [str(tmp / "forest.las")], "projectPath": str(forest)})
        scoped = tmp / "scoped.pcproj"
        shutil.copy(forest, scoped)
        test = {"bundle": str(bundle), "export": str(tmp / "export.las"), "batchInput": str(SAMPLE.with_name("simple.laz")),
                "batchProject": str(batch_project), "batchOut": str(batch_out), "forest": str(forest),
                "forestExport": str(tmp / "forest-export.las"), "batchMarked": str(tmp / "marked.las"),
                "batchMarkedProject": str(batch_out / "marked.pcproj"), "hiddenBundle": str(hidden), "scopedBundle": str(scoped)}
        r, failed = run_page(program, out, env, tmp, "edit_selftest.js", test, timeout=1200)
        if failed:
            return failed

        check(r["open"]["ok"] and r["open"]["edits"]["edits"] == 0, f"open {r['open']}")
        bad = r["badInput"]
        check("3 点以上" in bad["oneVertex"]["status"]["text"] and bad["oneVertex"]["edits"]["selected"] == 0,
              f"a one-vertex lasso is refused {bad['oneVertex']}")
        check("「近」が「遠」" in bad["band"]["status"]["text"] and bad["band"]["edits"]["selected"] == 0, f"near past far is refused {bad['band']}")
        s = r["select"]
        check(s["clipOn"] and s["clipOn"]["shown"] == s["clipOn"]["total"] > 0,
              f"the clip box switched on holds every point {s['clipOn']}")
        check(s["selected"]["selected"] > 0, f"the lasso selects {s['selected']}")
        check(0 < s["erased"]["selected"] < s["selected"]["selected"], f"Alt takes points away {s['erased']}")
        check(s["classified"]["edits"] == 1 and s["classified"]["classCounts"].get("6", 0) == s["erased"]["selected"],
              f"classify gives the selection class 6 {s['classified']}")
        check(not s["afterLasso"]["shown"], f"a lasso that succeeds takes the refusal before it away {s['afterLasso']}")
        check(selected_pixels(out / "selected.png") > 50, "the selection is drawn")
        d = r["deleteUndo"]
        check(d["deleted"]["edits"] == 2 and d["deleted"]["classCounts"].get("64", 0) > 0, f"delete {d['deleted']}")
        q = d["question"]
        check(q["asked"] and q["behindQuestion"] == 2 and q["closed"], f"Ctrl+Z waits behind the unsaved-changes question, Esc cancels it {q}")
        check(d["shiftZ"] == 2, f"Ctrl+Shift+Z undoes nothing: {d['shiftZ']} edits after it")
        check(d["undone"]["edits"] == 1 and "64" not in d["undone"]["classCounts"], f"Ctrl+Z undoes the delete {d['undone']}")
        check(d["modeAfterEsc"] is None and not d["bannerAfterEsc"], "Esc leaves the lasso and its banner")
        check(s["banner"]["shown"] and s["banner"]["icon"] == "✏️" and "囲んで選択" in s["banner"]["text"],
              f"the lasso shows its mode banner {s['banner']}")

        sv = r["save"]
        check(sv["status"]["ok"], f"save {sv}")
        classes, log, _ = replayed_classes(bundle, tmp)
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
        modes = ro["clipModes"]
        check(modes["before"] == {"lit": ["scale"], "handle": "scale"} and modes["after"] == {"lit": ["translate"], "handle": "translate"},
              f"the clip box's mode buttons show its handle's mode, in a project opened again too {modes}")

        p = r["process"]
        if has_process:
            k = p["keysWhileBusy"]
            check(k["busy"] and k["title"].startswith("地面抽出") and k["edits"] == p["before"]["edits"],
                  f"Ctrl+S and Ctrl+Z wait while a run holds the page {k}")
            check(p["ground"]["status"]["ok"] and p["ground"]["edits"]["edits"] == 0, f"ground {p['ground']}")
            check(p["denoise"] and p["denoise"]["status"]["ok"] and p["denoise"]["edits"]["processUndo"], f"denoise {p['denoise']}")
            check(p["undo"] and p["undo"]["status"]["ok"] and p["undo"]["edits"]["classCounts"] == p["ground"]["edits"]["classCounts"],
                  f"undo of the denoise restores the ground result {p['undo']}")
            dd, du = p["dedup"], p["dedupUndo"]
            check(dd and dd["status"]["ok"] and dd["edits"]["classCounts"].get("65", 0) > 0 and dd["edits"]["processUndo"],
                  f"duplicate thinning marks duplicates and can be undone {dd}")
            check(du and du["status"]["ok"] and du["edits"]["classCounts"] == p["undo"]["edits"]["classCounts"],
                  f"undo of the thinning restores the classes before it {du}")
        else:
            check(not p["ground"]["status"]["ok"] and "編集はそのまま" in p["ground"]["status"]["text"]
                  and p["ground"]["edits"]["edits"] == p["before"]["edits"] and p["ground"]["edits"]["classCounts"] == p["before"]["classCounts"],
                  f"a failed run leaves the log and the classes {p['ground']}")
        b = r["bake"]
        check(b["enabled"] and b["before"]["edits"] > 0, f"a classify gives the bake a log {b}")
        if has_process:
            check(b["status"]["ok"] and b["after"]["edits"] == 0, f"bake empties the log {b}")
        else:
            check(not b["status"]["ok"] and b["after"]["edits"] == b["before"]["edits"], f"a failed bake keeps the log {b}")
        bt = r["batch"]
        pad = bt["pad"]
        apart = pad["button"]["bottom"] <= pad["pad"]["top"] or pad["button"]["right"] <= pad["pad"]["left"]
        check(pad["padShown"] and apart and pad["panel"]["bottom"] <= pad["pad"]["top"] and pad["opened"],
              f"the clip box's pad leaves the right panel and its batch button free {pad}")
        check(bt["import"]["added"] and bt["import"]["status"]["ok"] and (batch_out / "simple.pcproj").exists()
              and (batch_out / "marked.pcproj").exists(), f"batch import {bt['import']}")
        marked = next((row for row in bt["import"]["rows"] if row["name"] == "marked.las"), {"warnings": []})
        check(any(w.startswith("⚠ 分類 64 の点が") for w in marked["warnings"]) and not any("marked.las" in w for w in marked["warnings"])
              and "注意あり 1 件" in bt["import"]["status"]["text"],
              f"the batch lists its own check's warnings under the file, its name not repeated {bt['import']['rows']}")
        mw = bt["import"]["meanwhile"]
        check(not mw["running"] or (not mw["busy"] and not mw["status"]["ok"] and "バッチ処理の実行中" in mw["status"]["text"]),
              f"a processing run waits for the batch {mw}")
        check(bt["import"]["stat"] == "2 件 ・ " + bt["import"]["status"]["text"], f"the batch dialog shows its own outcome {bt['import']}")
        if has_export:
            check(bt["export"]["status"]["ok"] and (batch_out / "other.laz").exists(), f"batch export {bt['export']}")
        cv = r["clipView"]
        full, thin = point_pixels(out / "box-full.png"), point_pixels(out / "box-thin.png")
        check(cv["step"].startswith("送り ") and thin < full, f"a thinner clip box shows fewer points ({thin} of {full}) {cv}")
        sp = r["space"]
        check(sp["before"]["handle"] and not sp["held"]["handle"] and sp["after"]["handle"],
              f"Space held hides the clip box's handle, and only while held {sp}")
        check(sp["held"]["clipOn"] and sp["after"]["clipOn"] and sp["after"]["step"] == sp["before"]["step"]
              and sp["after"]["scroll"] == sp["before"]["scroll"], f"Space does nothing else: the box stays on, the panel still {sp}")
        handle = changed_pixels(out / "space-released.png", out / "space-held.png")
        check(handle > 1500, f"the handle is drawn, and gone from the picture while Space is held ({handle} pixels)")
        cr = r["colourRange"]
        top = lambda texts: float(texts[1].removesuffix(" m"))
        check(cr["opened"] and top(cr["hidden"]) < 11 and top(cr["shown"]) > MARKED_HEIGHT - 1,
              f"the automatic height range is taken over the points drawn: {cr}")
        h = r["hidden"]
        n64 = h["deleted"]["classCounts"].get("64", 0)
        check(n64 > 0 and h["classified"]["classCounts"].get("64") == n64 and h["saved"]["counts"].get("64") == n64,
              f"deleted points (hidden) keep their class under a later lasso: {n64} deleted, then {h['classified']['classCounts']}")
        check(h["classified"]["classCounts"].get("6", 0) > h["deleted"]["classCounts"].get("6", 0) and h["saved"]["status"]["ok"],
              f"the later lasso classifies the points it shows {h['classified']} {h['saved']}")
        check((h["whileShown"] or 0) > h["whileHidden"] > 0, f"shown again, deleted points can be selected {h['whileHidden']} {h['whileShown']}")
        classes, log, _ = replayed_classes(hidden, tmp)
        check(h["opened"] and len(log) == 2 and all({64, 65} <= set(op.get("excludeClasses", [])) for g in log for op in g["ops"]),
              f"the hidden classes are left out in the saved log {json.dumps(log)[:300]}")
        check(histogram(classes) == h["saved"]["counts"], f"tavrel on the saved log {histogram(classes)} != page {h['saved']['counts']}")
        if has_export:
            check_exports(cli, env, hidden, tmp, h["saved"]["counts"], check)
        check_scoped(r, scoped, tmp, check)
        if has_process:
            check_forest(r, forest, tmp, check)
    return faults


if __name__ == "__main__":
    sample_data.end_unless_present("las/simple.copc.laz", "las/simple.laz")
    sys.exit(check_main("edit check", run))

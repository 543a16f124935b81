"""Drives the viewer in the real window (run under Xvfb by CTest): opens a project made
from a sample, checks the drawn points in the screenshot, orbits, pans and zooms,
switches colour modes, measures between two picked points against the file's own
coordinates, saves, exports (when the export launcher is there), reopens, opens a
bundle whose COPC member is compressed, a damaged one, and one another running
instance holds. Keeps report.json and the named screenshots in --out.

Usage: viewer_check.py --program PATH --out DIR
"""
from __future__ import annotations

import json
import math
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import zipfile
from contextlib import contextmanager
from pathlib import Path

import numpy as np

from page_run import Faults, check_main, command, page_env, run_page, start_run
from window_check import REPO, read_png, sample_data

SAMPLE = sample_data.path("las/simple.copc.laz")
BACKGROUND = (26, 26, 26)
# The open part of the view: between the side panels, above the axis guide.
VIEW_BOX = (280, 20, 1120, 760)





def file_points(path: Path) -> np.ndarray:
    """Every point of a LAS/LAZ/COPC file in true coordinates, read with laspy."""
    import laspy
    las = laspy.read(path)
    return np.stack([las.x, las.y, las.z], axis=1)


def drawn_pixels(png, box=VIEW_BOX) -> np.ndarray:
    width, height, bpp, rows = png
    image = np.frombuffer(rows, dtype=np.uint8).reshape(height, width, bpp)[:, :, :3]
    x0, y0, x1, y1 = box
    region = image[y0:y1, x0:x1].reshape(-1, 3).astype(int)
    return region[np.abs(region - BACKGROUND).max(axis=1) > 24]


@contextmanager
def conversion_held(input_path: str):
    """While inside, the conversion of `input_path` (not its check) is stopped as soon as it
    starts, so that the page's cancel always meets it running, however fast the machine.
    Yields a list that holds the stopped process id once there is one."""
    held: list[int] = []
    done = threading.Event()

    def watch() -> None:
        while not done.is_set() and not held:
            for entry in os.scandir("/proc"):
                if not entry.name.isdigit():
                    continue
                try:
                    argv = Path(entry.path, "cmdline").read_bytes().split(b"\0")
                except OSError:
                    continue
                if input_path.encode() in argv and b"--check" not in argv and any(a.endswith(b"convert_copc.py") for a in argv):
                    os.kill(int(entry.name), signal.SIGSTOP)
                    held.append(int(entry.name))
                    break
            time.sleep(0.005)  # a scan takes about a millisecond; the tool takes far longer to start

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield held
    finally:
        done.set()
        watcher.join()


def make_fixtures(tmp: Path, cli: Path, env: dict) -> dict:
    bundle = tmp / "site.pcproj"
    command(cli, env, "run_import", {"inputs": [str(SAMPLE)], "projectPath": str(bundle)})
    # A COPC whose first hierarchy entry lies outside its cube: a header every command takes,
    # and points only the page's read of the hierarchy finds wrong.
    broken = bytearray(SAMPLE.read_bytes())
    root_page = int.from_bytes(broken[375 + 54 + 40:375 + 54 + 48], "little")
    broken[root_page:root_page + 4] = (31).to_bytes(4, "little")
    (tmp / "broken.copc.laz").write_bytes(broken)
    (tmp / "notes.pcproj").write_text("not a project\n")
    damaged = tmp / "damaged.pcproj"
    # Saved as it is: an import refuses a COPC cut short.
    command(cli, env, "save_project_bundle", {"path": str(damaged), "project": {"classes": {}, "editLog": []},
                                              "copc": str(tmp / "broken.copc.laz")})
    # A project another running instance on this computer holds (this driver's process).
    locked = tmp / "held.pcproj"
    shutil.copy(bundle, locked)
    now = int(time.time())
    (tmp / "held.pcproj.lock").write_text(json.dumps({
        "v": 1, "host": socket.gethostname(), "user": "surveyor", "pid": os.getpid(),
        "opened_at": now, "heartbeat_at": now, "app_version": "1.2.1"}))
    for stale in tmp.glob("*.pcproj.lock"):
        if stale.name != "held.pcproj.lock":
            stale.unlink()
    # A project whose classes live in an overlay: every point a building (class 6).
    import tavrel
    n = len(file_points(SAMPLE))
    overlay_file = tmp / "overlay.ovl"
    tavrel.write_overlay(str(overlay_file), n, "ground", {}, {"6": n}, tavrel.hierarchy_node_slices(str(SAMPLE), n),
                         np.full(n, 6, dtype=np.uint8))
    classified = tmp / "classified.pcproj"
    command(cli, env, "save_project_bundle", {"path": str(classified), "project": {"classes": {}, "editLog": []},
                                              "copc": str(SAMPLE), "overlay": str(overlay_file)})
    # The classified project with its members deflated, as older bundles hold them.
    compressed = tmp / "deflated.pcproj"
    with zipfile.ZipFile(classified) as src, zipfile.ZipFile(compressed, "w") as out:
        out.writestr("project.json", src.read("project.json"), compress_type=zipfile.ZIP_STORED)
        for member in ("data.copc.laz", "overlay.ovl"):
            out.writestr(member, src.read(member), compress_type=zipfile.ZIP_DEFLATED)
    # Its conversion is held stopped (conversion_held) until the user cancels it.
    sys.path.insert(0, str(REPO / "tools"))
    import synthcloud
    large = tmp / "large.laz"
    synthcloud.generate(large, 200_000, fmt=7, seed=3)
    export = tmp / "export.las"
    has_export = (REPO / "resources" / "tools" / "apply_edits.py").exists()
    return {"lasInput": str(sample_data.path("las/simple.laz")), "refused": str(sample_data.path("las/autzen_trim.laz")),
            "imported": str(tmp / "imported.pcproj"), "bundle": str(bundle),
            "classified": str(classified), "large": str(large), "cancelled": str(tmp / "cancelled.pcproj"), "savedAs": str(tmp / "copy.pcproj"), "compressed": str(compressed), "damaged": str(damaged), "notProject": str(tmp / "notes.pcproj"), "locked": str(locked),
            "export": str(export) if has_export else None}


def run(program: Path, out: Path) -> list[str]:
    faults = Faults()
    check = faults.check
    cli = start_run(program, out)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        env = page_env(tmp)
        test = make_fixtures(tmp, cli, env)
        with conversion_held(test["large"]) as held:
            r, failed = run_page(program, out, env, tmp, "viewer_selftest.js", test, timeout=600)
        if failed:
            return failed
        truth = file_points(SAMPLE)

        check(r["start"]["empty"] and not r["start"]["loading"], f"start {r['start']}")
        check(not r["start"]["saveWithNothing"]["ok"] and "開かれていません" in r["start"]["saveWithNothing"]["text"],
              f"saving with nothing open {r['start']}")
        gn = r["start"]["groundWithNothing"]
        check(not gn["ok"] and "開かれていません" in gn["text"], f"processing with nothing open {gn}")
        ri = r["refusedImport"]
        check(ri["answered"] and ri["shown"] and any("フィート" in (d.get("text") or "") for d in ri["dismissed"]) and ri["empty"],
              f"a refused import shows the tool's reasons {ri}")
        check([d["type"] for d in ri["dismissed"]] == ["GtkMessageDialog"], f"a refused file is refused before the save dialog {ri['dismissed']}")
        im = r["import"]
        check(im["picked"] and im["named"] and im["ok"] and im["view"]["totalPoints"] == len(truth), f"import {im}")
        check(im["status"]["ok"] and "読み込みました" in im["status"]["text"], f"import result bar {im['status']}")
        with zipfile.ZipFile(test["imported"]) as z:
            check(len(json.loads(z.read("project.json")).get("origin", [])) == 3, "the imported project keeps its origin")
        check(len(drawn_pixels(read_png(out / "imported.png"))) > 300, "imported points drawn")
        ci = r["cancelImport"]
        check(bool(held) and ci["converting"] and ci["closed"] and ci["status"]["text"] == "処理を中断しました" and ci["after"] == ci["before"]
              and not Path(test["cancelled"]).exists(), f"a cancelled import leaves the open project as it was {ci}")
        o = r["open"]
        check(o["answered"] and o["ok"], f"open {o}")
        check(o["view"]["totalPoints"] == len(truth) == o["view"]["visiblePoints"], f"points drawn {o['view']}")
        check(not o["empty"] and "site.pcproj" in o["title"], f"open state {o}")
        lit = drawn_pixels(read_png(out / "opened.png"))
        check(len(lit) > 300, f"only {len(lit)} drawn pixels in the view")

        orbit = r["orbit"]
        moved = lambda a, b, key: math.dist(a[key], b[key]) > 1e-6  # noqa: E731
        check(moved(orbit["before"], orbit["rotated"], "position") and not moved(orbit["before"], orbit["rotated"], "target"),
              f"left drag rotates about the target {orbit}")
        check(moved(orbit["rotated"], orbit["panned"], "target"), "right drag pans")
        distance = lambda c: math.dist(c["position"], c["target"])  # noqa: E731
        check(distance(orbit["zoomed"]) < distance(orbit["panned"]), "the wheel zooms in")
        check(moved(orbit["zoomed"], orbit["focused"], "target"), "a double click on a point centres the rotation on it")
        top = orbit["top"]
        check(math.dist(top["position"][:2], top["target"][:2]) < 1e-2 * distance(top) and top["position"][2] > top["target"][2],
              f"上 looks straight down {top}")
        check(orbit["ortho"]["flyRowHidden"] and len(drawn_pixels(read_png(out / "ortho-top.png"))) > 300,
              "the orthographic view from the top draws the points")

        check(moved(orbit["grounded"], orbit["flown"], "position"), f"W flies with the speed slider focused {orbit['flown']}")
        colours = {}
        for name in ("height", "intensity", "mono", "class", "rgb"):
            pixels = drawn_pixels(read_png(out / f"mode-{name}.png"))
            check(len(pixels) > 300, f"mode {name}: {len(pixels)} drawn pixels")
            colours[name] = pixels.mean(axis=0) if len(pixels) else np.zeros(3)
        names = list(colours)
        for i, a in enumerate(names):
            for b in names[i + 1:]:
                check(np.abs(colours[a] - colours[b]).max() > 4, f"modes {a} and {b} look alike: {colours[a]} {colours[b]}")
        modes = r["modes"]
        check(modes["height"]["range"] and modes["height"]["lo"].endswith(" m"), f"height range row {modes['height']}")
        check(modes["intensity"]["range"] and not modes["mono"]["range"], f"range row follows the mode {modes}")

        m = r["measure"]
        picked = []
        for rows in m["picks"]:
            values = dict(rows)
            xyz = np.array([float(values[k]) for k in ("X", "Y", "Z")])
            nearest = np.abs(truth - xyz).max(axis=1).min()
            check(nearest <= 0.0015, f"picked point {xyz} is not a point of the file (off by {nearest:.4f})")
            picked.append(xyz)
        shown = dict((k, v) for k, v in m["distance"]).get("直線距離", "")
        want = float(np.linalg.norm(picked[0] - picked[1])) if len(picked) == 2 else -1
        check(shown.endswith(" m") and abs(float(shown[:-2]) - want) <= 0.0015, f"distance {shown!r}, want {want:.3f}")
        check(m["bannerShown"] and not m["bannerAfterEsc"], f"mode banner {m}")

        s = r["save"]
        check(s["ok"] and "保存しました" in s["text"], f"save {s}")
        with zipfile.ZipFile(test["bundle"]) as z:
            project = json.loads(z.read("project.json"))
        check(isinstance(project.get("origin"), list) and len(project["origin"]) == 3, f"origin saved {project.get('origin')}")
        check(isinstance(project.get("view"), dict), "view saved")

        white = read_png(out / "white-round.png")
        width, height, bpp, rows = white
        check(all(v > 245 for v in rows[(150 * width + 700) * bpp:(150 * width + 700) * bpp + 3]), "a white background")
        sa = r["saveAs"]
        check(sa["answered"] and sa["ok"] and sa["path"] == test["savedAs"] and sa["status"]["ok"], f"save as {sa}")
        with zipfile.ZipFile(test["savedAs"]) as z:
            copy = json.loads(z.read("project.json"))
            check(z.getinfo("data.copc.laz").file_size == SAMPLE.stat().st_size, "the copy holds the whole point file")
        check(copy.get("origin") == project.get("origin"), "the copy keeps the origin")
        e = r["export"]
        if not e.get("skipped"):
            check(e["answered"] and e["ok"] and Path(test["export"]).exists(), f"export {e}")
            if Path(test["export"]).exists():
                import laspy
                check(len(laspy.read(test["export"]).points) == len(truth), "exported point count")

        ro = r["reopen"]
        check(ro["ok"] and math.dist(ro["before"]["position"], ro["after"]["position"]) < 1e-3, f"reopen keeps the saved view {ro}")
        c = r["compressed"]
        check(c["ok"] and c["view"]["visiblePoints"] == len(truth), f"compressed member {c}")
        check(["6 建物", "1,065"] in c["classes"], f"a deflated overlay's classes {c['classes']}")
        d = r["damaged"]
        check(not d["status"]["ok"] and "点群データを開けません" in d["status"]["text"], f"damaged project message {d['status']}")
        check(d["still"] == d["before"] and not d["busy"], f"the page stays usable {d}")
        check(not d["notProject"]["ok"] and d["notProject"]["text"].startswith("プロジェクトを開けません: "),
              f"a file that is no project {d['notProject']}")
        lk = r["lock"]
        check(lk["shown"] and socket.gethostname() in lk["text"]["who"] and "surveyor" in lk["text"]["who"], f"lock dialog {lk}")
        check(lk["ok"] and lk["readOnly"] and lk["note"] and "読み取り専用" in lk["title"], f"read-only mode {lk}")
        check(any("読み取り専用" in (d.get("text") or "") for d in lk["dismissed"]), f"save refused in read-only mode {lk['dismissed']}")
        ov = r["overlay"]
        check(ov["ok"] and ["6 建物", "1,065"] in ov["classes"] and "全体" in ov["note"], f"classes from the overlay {ov}")
        building = drawn_pixels(read_png(out / "overlay-classes.png"))
        orange = np.abs(building - (255, 140, 0)).max(axis=1) < 40 if len(building) else np.array([False])
        check(orange.mean() > 0.5, f"overlay classes drawn in the building colour ({orange.mean():.2f} of the pixels)")
        tk = r["takeLock"]
        check(tk["shown"] and tk["ok"] and tk["drawnAll"] and not tk["note"], f"taking the lock opens for editing {tk}")
        # The other instance's lock file was taken over: the program released it at exit.
        check(not Path(test["locked"] + ".lock").exists(), "the taken lock is the program's own")
        names = {row[0] for row in r["notices"]["rows"]}
        check({"three", "laz-perf", "WebKitGTK", "GTK 3", "laspy", "numpy"} <= names and r["notices"]["closed"],
              f"the notices name the shipped components {sorted(names)}")
        about = r["notices"]["about"]
        named = re.split(r"[、・]", about.split("本ソフトウェアは、", 1)[-1].split(" をはじめ", 1)[0])
        listed = {re.sub(r"\.js$", "", n).lower() for n in names} | {n.lower() for n in names}
        check(len(named) >= 3 and all(re.sub(r"\.js$", "", n).lower() in listed for n in named),
              f"the licence tab names only components the notices list: {named}")
        h = r["help"]
        check(h["title"] == "移動の速さ" and h["paragraphs"] >= 2 and h["tip"] and h["closedByEsc"], f"help {h}")
        check(h["hintTitle"] == "編集ログの確定" and h["hintLead"] != h["hintTitle"], f"help beside a hint is titled {h}")
    return faults


if __name__ == "__main__":
    sample_data.end_unless_present("las/simple.copc.laz", "las/simple.laz", "las/autzen_trim.laz")
    sys.exit(check_main("viewer check", run))

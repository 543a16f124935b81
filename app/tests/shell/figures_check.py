"""Drives the page's figures in the real window (run under Xvfb by CTest): the HUD's shown
count after deleting points and with the clip box on, the class list's mark on counts
of the drawn points only, a project of millions of points drawn in part and then replaced
by one of a thousand, and the whole cloud's class counts of a fresh import drawn in part,
kept with the project until an edit. Keeps report.json and the snapshots in --out. What
the page's memory keeps after such a switch is a figure of bench/page_memory_bench.py.

Usage: figures_check.py --program PATH --out DIR
"""
from __future__ import annotations

import sys
import tempfile
from pathlib import Path

from page_run import Faults, check_main, command, page_env, run_page, start_run
from window_check import REPO

BIG_POINTS = 2_000_000


def class_histogram(path: Path) -> dict[str, int]:
    """Points per class code of a point file, as the page's report gives them."""
    import laspy
    import numpy as np

    counts = np.bincount(np.asarray(laspy.read(str(path)).classification, dtype=np.uint8), minlength=256)
    return {str(code): int(counts[code]) for code in np.flatnonzero(counts)}


def run(program: Path, out: Path) -> list[str]:
    faults = Faults()
    check = faults.check
    cli = start_run(program, out)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        env = page_env(tmp)
        sys.path.insert(0, str(REPO / "tools"))
        import synthcloud
        projects = {}
        for name, points in (("counted", 60_000), ("big", BIG_POINTS), ("small", 1_000)):
            cloud = tmp / f"{name}.laz"
            synthcloud.generate(cloud, points, fmt=7, seed=5)
            projects[name] = str(tmp / f"{name}.pcproj")
            command(cli, env, "run_import", {"inputs": [str(cloud)], "projectPath": projects[name]})
        projects["bigInput"] = str(tmp / "big.laz")
        projects["imported"] = str(tmp / "imported.pcproj")
        whole = class_histogram(tmp / "big.laz")
        r, failed = run_page(program, out, env, tmp, "figures_selftest.js", projects, timeout=600)
        if failed:
            return failed

        c = r["counts"]
        opened, deleted, clipped = c["opened"]["hud"], c["deleted"]["hud"], c["clipped"]["hud"]
        check(c["ok"] and opened and opened["shown"] == opened["total"] == 60_000, f"all points shown at first {c['opened']}")
        gone = deleted and c["deleted"]["counts"].get("64", 0)
        check(gone and gone == c["deleted"]["selected"] and deleted["shown"] == 60_000 - gone and deleted["total"] == 60_000,
              f"deleted points leave the shown count {c['deleted']}")
        check(clipped and 0 < clipped["shown"] < 0.8 * deleted["shown"] and c["unclipped"]["hud"] == deleted,
              f"points the clip box hides leave the shown count {clipped} {c['unclipped']}")
        check("全体" in c["deleted"]["note"], f"counts of every point drawn are the whole cloud's {c['deleted']['note']!r}")
        partly = r["switched"]["partly"]
        check(partly["view"]["visiblePoints"] < BIG_POINTS and "全体" in partly["note"],
              f"a project its import counted shows the whole cloud's counts, drawn in part {partly}")

        i = r["imported"]
        fresh, again, edited = i.get("fresh"), i.get("again"), i.get("edited")
        check(i.get("ok") and fresh["view"]["totalPoints"] == BIG_POINTS and fresh["view"]["visiblePoints"] < BIG_POINTS,
              f"a fresh import is drawn in part at the lightest quality {i}")
        check(fresh and fresh["counts"] == whole and "全体" in fresh["note"],
              f"a fresh import shows the whole cloud's class counts {whole} {fresh}")
        check(again and again["ok"] and again["view"]["visiblePoints"] < BIG_POINTS and again["counts"] == whole
              and "全体" in again["note"], f"the project opened again keeps them {again}")
        check(edited and edited["edits"] == 1 and "表示中" in edited["note"] and sum(edited["counts"].values()) < BIG_POINTS,
              f"after an edit the counts are the drawn points', marked {edited}")

        s = r["switched"]
        check(s["big"] and s["small"] and s["points"] == 1_000, f"the large project gives way to the small one {s}")
    return faults


if __name__ == "__main__":
    sys.exit(check_main("figures check", run))

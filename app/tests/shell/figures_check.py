"""Drives the page's figures in the real window (run under Xvfb by CTest): the HUD's shown
count after deleting points and with the clip box on, the class list's mark on counts
of the drawn points only, the page's memory after switching from a project of millions of
points to one of a thousand, and the whole cloud's class counts of a fresh import drawn in
part, kept with the project until an edit. Keeps report.json and the snapshots in --out.

Usage: figures_check.py --program PATH --out DIR
"""
from __future__ import annotations

import sys
import tempfile
import threading
import time
from pathlib import Path

from page_run import Faults, check_main, command, page_env, run_page, start_run
from window_check import REPO

BIG_POINTS = 2_000_000
# Of what the large project added to the page's memory, at most this part may stay
# once a small project replaced it (the engine's own heap and code keep some).
KEPT_AT_MOST = 0.75


def page_memory_mb(program_pid: int) -> float:
    """Resident size of the program's web processes (the page, its workers and its GL)."""
    total = 0
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            text = status.read_text()
            name = status.parent.joinpath("cmdline").read_bytes().decode(errors="ignore")
        except OSError:
            continue
        fields = dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)
        if fields.get("PPid", "").strip() == str(program_pid) and "WebKit" in fields.get("Name", "") + name:
            total += int(fields.get("VmRSS", "0 kB").split()[0])
    return total / 1024


def program_pids(program: Path) -> list[int]:
    pids = []
    for exe in Path("/proc").glob("[0-9]*/exe"):
        try:
            if exe.resolve() == program.resolve():
                pids.append(int(exe.parent.name))
        except OSError:
            continue
    return pids


class MemoryAtMarks(threading.Thread):
    """The page's memory when each snapshot "mem-*.png" appears in `out`, and the lowest
    it reaches from "mem-small" until "mem-end" ("mem-settled"): a busy machine lets the
    engine give freed memory back later than an idle one."""

    def __init__(self, program: Path, out: Path) -> None:
        super().__init__(daemon=True)
        self.program, self.out, self.marks, self.stop = program, out, {}, threading.Event()

    def run(self) -> None:
        while not self.stop.is_set():
            pids = program_pids(self.program)
            if pids:
                now = page_memory_mb(pids[0])
                for mark in self.out.glob("mem-*.png"):
                    self.marks.setdefault(mark.stem, now)
                if "mem-small" in self.marks and "mem-end" not in self.marks:
                    self.marks["mem-settled"] = min(now, self.marks.get("mem-settled", now))
            time.sleep(0.05)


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
    for old in out.glob("mem-*.png"):
        old.unlink()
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
        sampler = MemoryAtMarks(program, out)
        sampler.start()
        try:
            r, failed = run_page(program, out, env, tmp, "figures_selftest.js", projects, timeout=600)
        finally:
            sampler.stop.set()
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
        partly = r["memory"]["partly"]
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

        m = sampler.marks
        check(r["memory"]["big"] and r["memory"]["small"] and r["memory"]["points"] == 1_000, f"projects opened {r['memory']}")
        check({"mem-start", "mem-big", "mem-settled"} <= set(m), f"memory sampled at {m}")
        if {"mem-start", "mem-big", "mem-settled"} <= set(m):
            added = m["mem-big"] - m["mem-start"]
            kept = m["mem-settled"] - m["mem-start"]
            print(f"page memory (MB): {', '.join(f'{k} {v:.0f}' for k, v in m.items())}")
            check(added > 100 and kept <= KEPT_AT_MOST * added,
                  f"the page keeps {kept:.0f} MB of the {added:.0f} MB a {BIG_POINTS:,}-point project took ({m})")
    return faults


if __name__ == "__main__":
    sys.exit(check_main("figures check", run))

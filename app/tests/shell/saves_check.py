"""Saves, locks and messages in the real window (run under Xvfb by CTest): a save as into a
read-only folder and a text file opened as a project each end in one Japanese message
that names the place and is shown whole, clear of the corner hint; a batch import and a
batch export leave none of their projects locked while the window runs; the lock and the
temporary a killed save left beside a project it never wrote are gone after the start-up.
The program runs in a mount namespace of its own (unshare) that makes one folder
read-only; without one, the read-only case is skipped. Then, on a file system that will not
sync a folder (a preloaded fsync failing for folders), an edit saved, another project opened
with 保存しないで続行, and the first opened again: what the save was told as is what it holds.
Keeps report.json in --out.

Usage: saves_check.py --program PATH --out DIR
"""
from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

from page_run import Faults, check_main, command, page_env, run_page, start_run
from window_check import sample_data

SAMPLE = sample_data.path("las/simple.copc.laz")


def overlaps(a: dict, b: dict) -> bool:
    return a["left"] < b["right"] and b["left"] < a["right"] and a["top"] < b["bottom"] and b["top"] < a["bottom"]


def ended_pid() -> int:
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def run(program: Path, out: Path) -> list[str]:
    faults = Faults()
    check = faults.check
    cli = start_run(program, out)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        env = page_env(tmp)
        bundle = tmp / "site.pcproj"
        command(cli, env, "run_import", {"inputs": [str(SAMPLE)], "projectPath": str(bundle)})
        read_only = tmp / "readonly"
        read_only.mkdir()
        (tmp / "notes.pcproj").write_text("打ち合わせのメモ: 来週の測量\n")
        batch_project = tmp / "other.pcproj"
        shutil.copy(bundle, batch_project)
        batch_out = tmp / "batch-out"
        batch_out.mkdir()
        # What a save as killed before its bundle existed left: its mark beside the cache
        # folder (its start time unknown, the project's path ended by a NUL), the lock and
        # the temporary beside the project it never wrote.
        dead = ended_pid()
        marks = Path(env["XDG_CACHE_HOME"]) / "Lumivex" / "writes"
        marks.mkdir(parents=True, exist_ok=True)
        killed = tmp / "killed.pcproj"
        mark = marks / f"{dead}-0"
        mark.write_bytes(b"\n" + os.fsencode(killed) + b"\0")
        Path(f"{killed}.lock").write_text(json.dumps({
            "v": 1, "host": socket.gethostname(), "user": "surveyor", "pid": dead,
            "opened_at": 1, "heartbeat_at": 1, "app_version": "1.2.1"}))
        Path(f"{killed}.tmp").write_bytes(bytes(1 << 20))

        namespaced = subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
        wrap = ("unshare", "-rm", "sh", "-ec",
                f'mount --bind "{read_only}" "{read_only}"; mount -o remount,ro,bind "{read_only}"; exec "$@"',
                "sh") if namespaced else ()
        test = {"bundle": str(bundle), "readOnlyTarget": str(read_only / "site.pcproj"), "notProject": str(tmp / "notes.pcproj"),
                "batchInput": str(SAMPLE.with_name("simple.laz")), "batchImported": str(batch_out / "simple.pcproj"),
                "batchProject": str(batch_project), "batchOut": str(batch_out)}
        r, failed = run_page(program, out, env, tmp, "saves_selftest.js", test, timeout=600, wrap=wrap)
        if failed:
            return failed

        check(r["open"]["ok"], f"open {r['open']}")
        for name, says in [("saveAsReadOnly", f"作成失敗: フォルダー「{read_only}」に「site.pcproj」を保存できません（読み取り専用の場所です）"),
                           ("notProject", f"「{tmp / 'notes.pcproj'}」はプロジェクトファイルではありません")]:
            if name == "saveAsReadOnly" and not namespaced:
                print("SKIP save as into a read-only folder: no mount namespace (unshare -rm) here")
                continue
            m = r[name]
            check(not m["ok"] and says in m["text"] and "os error" not in m["text"] and "json.exception" not in m["text"],
                  f"{name}: the message {m['text']!r} does not say {says!r}")
            check(m["whole"], f"{name}: the message is cut off {m}")
            check(not overlaps(m["bar"], m["hint"]), f"{name}: the message overlaps the corner hint {m['bar']} {m['hint']}")
        check(not any(read_only.iterdir()), f"the read-only folder holds {list(read_only.iterdir())}")

        b = r["batch"]
        check(b["import"]["ended"] and b["import"]["status"]["ok"] and (batch_out / "simple.pcproj").exists(), f"batch import {b['import']}")
        check(not b["import"]["locked"], "the batch import left its project locked while the window runs")
        check(b["export"]["ended"] and not b["export"]["locked"], f"batch export {b['export']}")
        left = [p.name for p in tmp.glob("killed.pcproj*")]
        check(not left, f"what a killed save left is still there after the start-up: {left}")
        check(not mark.exists(), "the killed save's mark is still there after the start-up")

        # The library, built beside the program's driver, that fails fsync for folders.
        unsynced = program.parent / "tests" / "commands" / "liblumivex_unsynced_folders.so"
        edited = tmp / "edited.pcproj"
        shutil.copy(bundle, edited)
        r, failed = run_page(program, out, dict(env, LD_PRELOAD=str(unsynced)), tmp, "unsynced_save_selftest.js",
                             {"bundle": str(edited), "other": str(batch_project)}, timeout=600)
        if failed:
            return faults + failed
        edit, save, again = r["edit"], r["save"], r["again"]
        check(edit["opened"]["opened"] and "● 未保存" in edit["flag"] and "編集 0 件" not in edit["edits"],
              f"the edit was not made: {edit}")
        told_saved = "保存しました" in save["status"]["text"]
        check(told_saved or "保存できません" in save["status"]["text"], f"the save was told as neither: {save}")
        check(r["elsewhere"]["opened"], f"another project did not open: {r['elsewhere']}")
        check(again["opened"], f"the project did not open again: {again}")
        held = "編集 0 件" not in again["edits"]
        check(held == told_saved, f"the save was told [{save['status']['text']}], and opened again the project shows "
                                  f"[{again['edits']}] [{again['flag']}]")
    return faults


if __name__ == "__main__":
    sample_data.end_unless_present("las/simple.copc.laz", "las/simple.laz")
    sys.exit(check_main("saves check", run))

"""What a script is told is what happened, however lumivex-cmd is started, through the
program and the real launchers, one table of cases:

- closed streams: started with standard input and output closed (`<&- >&-`), the import
  check, a denoise and an import run their tools to the end (the tools get their own streams
  whatever descriptors the program started with); the import's bundle opens. The reply, which
  nobody reads, is refused with status 1, as is a reply of a command without a tool.
- unwritten replies: a JSON reply, a byte range or an error that cannot be written in full
  (/dev/full, a file past the file-size limit) is a non-zero exit, saying so where it can.
- arguments from standard input: `-` takes a 300 KiB document, longer than one argument
  may be, and refuses one past the page's bound in one line, with status 2, saving nothing;
  one that does not fit under an address-space limit (`ulimit -v`) ends in one line saying
  memory ran out, with status 1, saving nothing.
- a cache folder whose path is not UTF-8: each command that would hand on a path in it (to
  the page or to a tool) refuses at once in one sentence naming the folder and how to choose
  another, making nothing.
- file-size limit: under `ulimit -f`, each save refuses in one sentence naming the bundle
  and the limit, with status 1, and leaves the old bundle, no temporary, journal or lock; an
  in-place save refuses before its journal, so the bundle opens with the old document.

Usage: streams_and_limits_check.py --cmd LUMIVEX_CMD
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
PYTHON = REPO / ".venv" / "bin" / "python3"
POINTS = 20000
# The page's bound on a call's arguments: the largest project document, and 1 MiB beside it.
MAX_ARGUMENTS_TEXT = (64 << 20) + (1 << 20)
# Above the members a rebuild takes out of the bundle into the cache (the COPC of POINTS
# points), below the smallest bundle, whose document member alone is padded to 4 MiB.
LIMIT_KIB = 1024
LIMIT_SAID = "このセッションのファイルサイズの上限 1 MiB を超えます"
# An address-space limit the program starts under (it maps about 20 MiB), below the size of
# a document it is given on standard input.
ADDRESS_SPACE_KIB = 40 << 10
# XDG_CACHE_HOME with a byte that begins no UTF-8 sequence, as a home folder named in Latin-1.
NOT_UTF8_CACHE = 'export XDG_CACHE_HOME="$XDG_CACHE_HOME/caf"$\'\\xe9\''


@dataclass
class Run:
    """How the program is started: a shell line before `exec "$@"`, and where standard output
    and error go (None: captured; "{folder}" stands for the case's folder)."""
    shell: str = ""
    stdout: str | None = None
    stderr: str | None = None


@dataclass
class Case:
    name: str
    command: str
    # The arguments, given the case's own folder.
    args: Callable[[Path], dict]
    run: Run
    # Given the folder, the exit status, standard output and error: what is wrong, if anything.
    judge: Callable[[Path, int, str, str], list[str]]
    from_stdin: bool = False
    # A copy of the imported bundle in the case's folder, "site.pcproj", made before it runs.
    with_bundle: bool = False


class Lab:
    def __init__(self, program: Path, root: Path):
        self.program, self.root = program, root
        self.env = dict(os.environ, XDG_CACHE_HOME=str(root / "cache"))

    def run(self, command: str, args: dict, how: Run = Run(), from_stdin: bool = False,
            folder: Path | None = None) -> tuple[int, str, str]:
        """(exit status, standard output, standard error); the arguments given after `-` on
        standard input when `from_stdin`."""
        text = json.dumps(args)
        argv = [str(self.program), command, "-" if from_stdin else text]
        redirections = "".join(f' {fd}>"{target.format(folder=folder)}"'
                               for fd, target in ((1, how.stdout), (2, how.stderr)) if target)
        if how.shell or redirections:
            argv = ["bash", "-c", f'{how.shell}\nexec "$@"{redirections}', "bash", *argv]
        stdin = {"input": text.encode()} if from_stdin else {"stdin": subprocess.DEVNULL}
        done = subprocess.run(argv, env=self.env, capture_output=True, timeout=300, **stdin)
        return done.returncode, done.stdout.decode(errors="replace").strip(), done.stderr.decode(errors="replace").strip()


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def left_beside(bundle: Path) -> list[str]:
    """What a save left beside the bundle: its temporary, lock, journal or claims."""
    return sorted(p.name for p in bundle.parent.iterdir() if p.name.startswith(bundle.name + "."))


# Project documents: a small one, and one whose edit log makes its text about 300 KiB,
# more than one argument of a command line may hold (128 KiB).
def project(groups: int = 1) -> dict:
    return {"version": 1, "editLog": [{"id": n, "name": f"編集 {n}", "ops": [{"op": "cls", "cls": 2, "poly": [
        [n, 0], [n + 1, 0], [n + 1, 1], [n, 1]]}]} for n in range(groups)]}


LONG_PROJECT = project(2400)


def replied(lab: Lab, command: str, args: dict) -> dict:
    status, out, err = lab.run(command, args)
    assert status == 0, f"{command}: {err}"
    return json.loads(out)


def fixtures(lab: Lab) -> dict[str, Path]:
    """A LAS file, its import (bundle and working COPC), and an overlay of the same points."""
    las = lab.root / "scan.las"
    subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", str(POINTS), "--seed", "7", str(las)],
                   check=True, capture_output=True)
    bundle = lab.root / "site.pcproj"
    imported = replied(lab, "run_import", {"inputs": [str(las)], "projectPath": str(bundle)})
    copc = Path(shutil.copyfile(imported["copc"], lab.root / "site.copc.laz"))
    processed = replied(lab, "run_process", {"input": str(copc), "op": "denoise", "params": {}, "origin": [0, 0, 0],
                                             "groups": [], "overlayOut": True})
    overlay = Path(shutil.copyfile(processed["output"], lab.root / "denoised.ovl"))
    return {"las": las, "bundle": bundle, "copc": copc, "overlay": overlay}


def expect(status: int, err: str, want_status: int, want_err: str) -> list[str]:
    """The status and the whole of standard error, which `want_err` matches as a pattern."""
    if status == want_status and re.fullmatch(want_err, err):
        return []
    return [f"status {status}, stderr [{err[:600]}], wanted {want_status} and [{want_err}]"]


def cases(lab: Lab, files: dict[str, Path]) -> list[Case]:
    closed = Run(shell="exec <&- >&-")

    # The command ran (its tool too); its reply had no reader.
    def unread_reply(_: Path, status: int, out: str, err: str) -> list[str]:
        return expect(status, err, 1, re.escape("lumivex-cmd: 返答を書き切れません（標準出力が閉じられています）"))

    def imported_bundle_opens(folder: Path, status: int, out: str, err: str) -> list[str]:
        faults = unread_reply(folder, status, out, err)
        opened = lab.run("open_project", {"path": str(folder / "closed.pcproj")})
        return faults + ([] if opened[0] == 0 else [f"the imported bundle does not open: {opened[2]}"])

    full = Run(stdout="/dev/full")
    not_written = r"lumivex-cmd: 返答を書き切れません（ディスクがいっぱいです）"

    def refused_reply(_: Path, status: int, out: str, err: str) -> list[str]:
        return expect(status, err, 1, not_written)

    def reply_past_the_limit(folder: Path, status: int, out: str, err: str) -> list[str]:
        return expect(status, err, 1, re.escape(f"lumivex-cmd: 返答を書き切れません（{LIMIT_SAID}）"))

    def not_success(_: Path, status: int, out: str, err: str) -> list[str]:
        return [] if status != 0 else ["an error that could not be written exited 0"]

    def saved_long_project(folder: Path, status: int, out: str, err: str) -> list[str]:
        faults = expect(status, err, 0, "")
        opened = lab.run("open_project", {"path": str(folder / "site.pcproj")})
        if opened[0] != 0 or json.loads(opened[1])["project"].get("editLog") != LONG_PROJECT["editLog"]:
            faults.append(f"the bundle does not hold the document given: {opened[2] or opened[1][:200]}")
        return faults

    def untouched(folder: Path) -> list[str]:
        bundle = folder / "site.pcproj"
        return ((["the old bundle changed"] if digest(bundle) != digest(files["bundle"]) else [])
                + ([f"it left {left_beside(bundle)}"] if left_beside(bundle) else []))

    def too_large(folder: Path, status: int, out: str, err: str) -> list[str]:
        said = f"lumivex-cmd: 引数の JSON が大きすぎます（上限 {MAX_ARGUMENTS_TEXT >> 20} MiB）"
        return expect(status, err, 2, re.escape(said)) + untouched(folder)

    def out_of_memory(folder: Path, status: int, out: str, err: str) -> list[str]:
        said = "lumivex-cmd: 「save_project_edit」の処理が予期せず止まりました（メモリが足りません）"
        return expect(status, err, 1, re.escape(said)) + untouched(folder)

    not_utf8 = Run(shell=NOT_UTF8_CACHE)

    def refused_cache(folder: Path, status: int, out: str, err: str) -> list[str]:
        cache = lab.root / "cache" / "caf\\xE9" / "Lumivex" / "cache"
        said = (f"キャッシュのフォルダー「{cache}」は名前が UTF-8 ではないため使えません"
                "（環境変数 XDG_CACHE_HOME で、名前が UTF-8 の別のフォルダーを選んでください）")
        made = sorted(p.name for p in folder.iterdir()) + sorted(p.name for p in (lab.root / "cache").iterdir()
                                                                 if p.name != "Lumivex")
        return expect(status, err, 1, re.escape(said)) + ([f"it made {made}"] if made else [])

    limited = Run(shell=f"ulimit -f {LIMIT_KIB}")

    def refused_past_the_limit(folder: Path, status: int, out: str, err: str) -> list[str]:
        said = f"フォルダー「{folder}」に「site.pcproj」を保存できません（{LIMIT_SAID}）"
        return expect(status, err, 1, r"[^\n]*" + re.escape(said)) + untouched(folder)

    def refused_in_place_past_the_limit(folder: Path, status: int, out: str, err: str) -> list[str]:
        # Nothing left to finish at the next opening: the old document is the bundle's.
        faults = refused_past_the_limit(folder, status, out, err)
        opened = replied(lab, "open_project", {"path": str(folder / "site.pcproj")})
        old = replied(lab, "open_project", {"path": str(files["bundle"])})
        return faults + ([] if opened["project"] == old["project"] else [f"it opens with {opened['project']}"])

    return [
        Case("closed_streams_import_check", "run_import_check", lambda f: {"inputs": [str(files["las"])]}, closed,
             unread_reply),
        Case("closed_streams_denoise", "run_process",
             lambda f: {"input": str(files["copc"]), "op": "denoise", "params": {}, "origin": [0, 0, 0], "groups": [],
                        "overlayOut": True}, closed, unread_reply),
        Case("closed_streams_import", "run_import",
             lambda f: {"inputs": [str(files["las"])], "projectPath": str(f / "closed.pcproj")}, closed,
             imported_bundle_opens),
        Case("closed_output_open_project", "open_project", lambda f: {"path": str(files["bundle"])},
             Run(shell="exec >&-"), unread_reply),
        Case("open_project_to_a_full_disk", "open_project", lambda f: {"path": str(files["bundle"])}, full,
             refused_reply),
        Case("read_range_to_a_full_disk", "read_range", lambda f: {"path": str(files["copc"]), "begin": 0, "end": 100000},
             full, refused_reply),
        Case("read_range_past_the_file_size_limit", "read_range",
             lambda f: {"path": str(files["bundle"]), "begin": 0, "end": (LIMIT_KIB << 10) + 1},
             Run(shell=f"ulimit -f {LIMIT_KIB}", stdout="{folder}/range.out"), reply_past_the_limit),
        Case("error_to_a_full_disk", "open_project", lambda f: {"path": str(f / "missing.pcproj")},
             Run(stderr="/dev/full"), not_success),
        Case("long_document_from_standard_input", "save_project_edit",
             lambda f: {"path": str(f / "site.pcproj"), "project": LONG_PROJECT}, Run(), saved_long_project,
             from_stdin=True, with_bundle=True),
        Case("document_past_the_bound_from_standard_input", "save_project_edit",
             lambda f: {"path": str(f / "site.pcproj"), "project": {"note": "x" * MAX_ARGUMENTS_TEXT}}, Run(), too_large,
             from_stdin=True, with_bundle=True),
        Case("document_past_the_address_space_limit_from_standard_input", "save_project_edit",
             lambda f: {"path": str(f / "site.pcproj"), "project": {"note": "x" * (ADDRESS_SPACE_KIB << 10)}},
             Run(shell=f"ulimit -v {ADDRESS_SPACE_KIB}"), out_of_memory, from_stdin=True, with_bundle=True),
        Case("not_utf8_cache_extract_copc", "extract_project_copc", lambda f: {"path": str(files["bundle"])}, not_utf8,
             refused_cache),
        # A COPC input, copied as it is: the route that once replied ok, naming its copy with U+FFFD.
        Case("not_utf8_cache_import", "run_import",
             lambda f: {"inputs": [str(files["copc"])], "projectPath": str(f / "site.pcproj")}, not_utf8,
             refused_cache),
        Case("not_utf8_cache_denoise", "run_process",
             lambda f: {"input": str(files["copc"]), "op": "denoise", "params": {}, "origin": [0, 0, 0], "groups": [],
                        "overlayOut": True}, not_utf8, refused_cache),
        Case("not_utf8_cache_export", "run_export",
             lambda f: {"input": str(files["copc"]), "output": str(f / "out.las"), "format": "las", "groups": [],
                        "origin": [0, 0, 0]}, not_utf8, refused_cache),
        Case("save_bundle_past_the_file_size_limit", "save_project_bundle",
             lambda f: {"path": str(f / "site.pcproj"), "project": project(), "copc": str(files["copc"])}, limited,
             refused_past_the_limit, with_bundle=True),
        Case("save_with_overlay_past_the_file_size_limit", "save_project_with_overlay",
             lambda f: {"path": str(f / "site.pcproj"), "project": project(), "overlay": str(files["overlay"])},
             limited, refused_past_the_limit, with_bundle=True),
        # A document past the room the bundle keeps for it: the bundle is rebuilt.
        Case("save_edit_past_the_file_size_limit", "save_project_edit",
             lambda f: {"path": str(f / "site.pcproj"), "project": {**project(), "note": "x" * (5 << 20)}},
             limited, refused_past_the_limit, from_stdin=True, with_bundle=True),
        # A document within that room, written into the bundle: the write would end past the limit.
        Case("save_edit_in_place_past_the_file_size_limit", "save_project_edit",
             lambda f: {"path": str(f / "site.pcproj"), "project": project()}, limited,
             refused_in_place_past_the_limit, with_bundle=True),
    ]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    args = parser.parse_args()
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        lab = Lab(args.cmd.resolve(), Path(tmp).resolve())
        files = fixtures(lab)
        table = cases(lab, files)
        for case in table:
            folder = lab.root / case.name
            folder.mkdir()
            if case.with_bundle:
                shutil.copyfile(files["bundle"], folder / "site.pcproj")
            status, out, err = lab.run(case.command, case.args(folder), case.run, case.from_stdin, folder)
            faults = case.judge(folder, status, out, err)
            for fault in faults:
                print(f"FAIL {case.name}: {fault}")
            if faults:
                failed.append(case.name)
    print(f"{len(table) - len(failed)} of {len(table)} cases passed")
    if failed:
        print("failed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

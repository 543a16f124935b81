"""Every command that takes a path, given hostile paths through lumivex-cmd: FIFOs, devices,
folders, missing files, files that are no project, truncated and lying bundles, bundles
without their members, folders that cannot be written. Each refusal must be one Japanese
line that names the file or folder the user chose (by its name) and says what is wrong in
the user's words: no traceback, no internal word (a stage's name, "magic", an English
message), and nothing but a tool's job file left in the cache (beside the record of the
run's own cache directory).

A case marked with another branch's name waits for that branch's words (the tools' own
refusals): it is run and reported, and fails the check only once it passes, so that the
mark is taken off. Usage: refusals_check.py --cmd LUMIVEX_CMD [--only SUBSTRING]
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from faults_check import Lab, overlay_file, read_only, segment_file, zip_of

REPO = Path(__file__).resolve().parents[3]
PYTHON = REPO / ".venv" / "bin" / "python3"
POINTS = 2000

# The steps' own prefixes, which stay as they are.
PREFIXES = re.compile(r"(open failed|read failed|seek failed|zip open失敗|COPC open失敗|open失敗|overlay open失敗|"
                      r"塊ファイル open失敗|overlay展開失敗|overlay書込失敗|COPC書込失敗|temp書込失敗|python exit -?\d+): ")
# Words a user meets as they are: formats, units, the members of a bundle.
USER_WORDS = {"COPC", "LAS", "LAZ", "E57", "ZIP", "ZIP64", "JSON", "UTF", "MiB", "GiB", "KiB", "URL", "deflate",
              "bzip2", "LZMA", "Zstandard", "data.copc.laz", "project.json", "overlay.ovl", "segment.seg"}
JAPANESE = re.compile(r"[\u3040-\u30ff\u4e00-\u9fff]")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*[A-Za-z0-9_]|[A-Za-z]")


def internal_words(message: str, named: Path) -> list[str]:
    """ASCII words of the message outside the names in 「」, the path of the file or its
    folder, the prefixes and USER_WORDS."""
    text = PREFIXES.sub("", re.sub(r"「[^」]*」", "", message))
    for name in (str(named), str(named.parent), named.name):
        text = text.replace(name, "")
    return [w for w in WORD.findall(text) if w not in USER_WORDS and len(w) > 1]


class Fixtures:
    """What the cases point at, made once: a project with a real COPC, overlay and segment
    file, and hostile files beside it."""

    def __init__(self, lab: Lab):
        self.root = lab.root
        las = self.root / "scan.las"
        subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", str(POINTS), str(las)],
                       check=True, capture_output=True)
        status, out, err = lab.run("run_import", {"inputs": [str(las)], "projectPath": str(self.root / "imported.pcproj")})
        assert status == 0, err
        self.copc = self.root / "scan.copc.laz"
        shutil.copyfile(json.loads(out)["copc"], self.copc)
        self.overlay = self.root / "scan.ovl"
        self.overlay.write_bytes(overlay_file(POINTS))
        self.seg = self.root / "scan.seg"
        self.seg.write_bytes(segment_file(POINTS))
        self.bundle = self.root / "site.pcproj"
        status, _, err = lab.run("save_project_bundle", {"path": str(self.bundle), "project": {"editLog": []},
                                                         "copc": str(self.copc), "overlay": str(self.overlay),
                                                         "seg": str(self.seg)})
        assert status == 0, err
        self.bare = self.root / "bare.pcproj"
        status, _, err = lab.run("save_project_bundle", {"path": str(self.bare), "project": {}, "copc": str(self.copc)})
        assert status == 0, err
        self.read_only = self.root / "kept"
        self.read_only.mkdir()

    def path(self, name: str) -> Path:
        return self.root / name


# Hostile paths: each makes its file in the fixtures' folder, its name ending in `suffix`,
# and gives its path.
def fifo(f: Fixtures, suffix: str) -> Path:
    path = f.path("pipe" + suffix)
    if not path.exists():
        os.mkfifo(path)
    return path


def device(f: Fixtures, suffix: str) -> Path:
    """/dev/zero under a name of the kind the slot takes."""
    path = f.path("zero" + suffix)
    if not path.is_symlink():
        path.symlink_to("/dev/zero")
    return path


def system_device(f: Fixtures, suffix: str) -> Path:
    """/dev/null by its own path: named by that path, never as a file "null" of some folder."""
    return Path("/dev/null")


def folder(f: Fixtures, suffix: str) -> Path:
    path = f.path("folder" + suffix)
    path.mkdir(exist_ok=True)
    return path


def missing(f: Fixtures, suffix: str) -> Path:
    return f.path("gone" + suffix)


def in_missing_folder(f: Fixtures, suffix: str) -> Path:
    return f.path("nowhere") / ("site" + suffix)


def legacy_without_points(f: Fixtures, suffix: str) -> Path:
    """A project file of the old plain-JSON kind that names no COPC file."""
    path = f.path("old" + suffix)
    path.write_text('{"source": {}, "editLog": []}')
    return path


def wrong_content(f: Fixtures, suffix: str) -> Path:
    """Notes saved under the name of the file the slot takes."""
    path = f.path("notes" + suffix)
    path.write_text("打ち合わせのメモ\n" * 100)
    return path


def in_read_only_folder(f: Fixtures, suffix: str) -> Path:
    return f.read_only / ("site" + suffix)


def empty(f: Fixtures, suffix: str) -> Path:
    path = f.path("empty.pcproj")
    path.write_bytes(b"")
    return path


def text_file(f: Fixtures, suffix: str) -> Path:
    path = f.path("notes.pcproj")
    path.write_text("打ち合わせのメモ\n")
    return path


def pk_not_zip(f: Fixtures, suffix: str) -> Path:
    path = f.path("pk.pcproj")
    path.write_bytes(b"PK\x03\x04 this is no archive" + bytes(100))
    return path


def truncated(f: Fixtures, suffix: str) -> Path:
    path = f.path("half.pcproj")
    data = f.bundle.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    return path


def lying_zip64(f: Fixtures, suffix: str) -> Path:
    """The overlay member records 2^62 bytes in its ZIP64 field."""
    path = f.path("lying.pcproj")
    stream = zlib.compress(b"PCOV", 9)[2:-4]
    path.write_bytes(zip_of([("data.copc.laz", 0, f.copc.read_bytes(), zlib.crc32(f.copc.read_bytes()), f.copc.stat().st_size),
                             ("project.json", 0, b"{}", zlib.crc32(b"{}"), 2),
                             ("overlay.ovl", 8, stream, zlib.crc32(b"PCOV"), 1 << 62)]))
    return path


def without(member: str) -> Callable[[Fixtures, str], Path]:
    def make(f: Fixtures, suffix: str) -> Path:
        path = f.path(f"no-{member.split('.')[0]}.pcproj")
        with zipfile.ZipFile(f.bundle) as zin, zipfile.ZipFile(path, "w") as zout:
            for info in zin.infolist():
                if info.filename != member:
                    zout.writestr(info.filename, zin.read(info.filename))
        return path
    make.__name__ = f"without_{member.split('.')[0]}"
    return make


def bad_document(f: Fixtures, suffix: str) -> Path:
    path = f.path("baddoc.pcproj")
    with zipfile.ZipFile(f.bundle) as zin, zipfile.ZipFile(path, "w") as zout:
        for info in zin.infolist():
            data = b'{"editLog": [' if info.filename == "project.json" else zin.read(info.filename)
            zout.writestr(info.filename, data)
    return path


WITHOUT_POINTS, WITHOUT_DOCUMENT = without("data.copc.laz"), without("project.json")
WITHOUT_OVERLAY, WITHOUT_SEGMENT = without("overlay.ovl"), without("segment.seg")
FILE_KINDS = [fifo, device, system_device, folder, missing]
TOOL_INPUT_KINDS = FILE_KINDS + [wrong_content]
DAMAGED_ZIP_KINDS = FILE_KINDS + [empty, text_file, pk_not_zip, truncated, lying_zip64]
PROJECT_KINDS = DAMAGED_ZIP_KINDS + [bad_document, WITHOUT_POINTS, WITHOUT_DOCUMENT]
OUTPUT_KINDS = [fifo, system_device, folder, in_missing_folder, in_read_only_folder]
FOLDER_FAULTS = {"in_missing_folder", "in_read_only_folder"}

# What a refusal must say is wrong, by the kind of path.
REASONS = {
    "fifo": "通常のファイルではありません", "device": "通常のファイルではありません",
    "system_device": "通常のファイルではありません|対応していない形式",
    "folder": "通常のファイルではありません|フォルダーです", "missing": "ありません|見つかりません",
    "in_missing_folder": "ありません|見つかりません", "in_read_only_folder": "読み取り専用",
    "empty": "プロジェクトファイルではありません|壊れています", "text_file": "プロジェクトファイルではありません|壊れています",
    "pk_not_zip": "壊れています", "truncated": "壊れています", "lying_zip64": "壊れています",
    "bad_document": "読めません", "legacy_without_points": "ありません",
    "wrong_content": "ではありません|壊れて|読めません|形式", "without_data": "ありません",
    "without_project": "ありません", "without_overlay": "ありません", "without_segment": "ありません",
}


@dataclass
class Slot:
    """A path argument of a command, the sound arguments around it, and the kinds of
    hostile path it is given; `waits` marks kinds whose refusal is another branch's."""
    command: str
    key: str
    sound: Callable[[Fixtures], dict]
    kinds: list
    waits: dict  # kind name -> branch
    suffix: str = ".pcproj"  # of the hostile file's name


def tool_args(f: Fixtures) -> dict:
    return {"input": str(f.copc), "origin": [0, 0, 0], "groups": []}


def copy_to(f: Fixtures) -> dict:
    return {"path": str(f.path("copy.pcproj")), "project": {}, "copc": str(f.copc)}


def new_project(f: Fixtures) -> dict:
    return {"projectPath": str(f.path("new.pcproj"))}


SLOTS = [
    Slot("open_project", "path", lambda f: {}, PROJECT_KINDS, {}),
    Slot("read_range", "path", lambda f: {"begin": 0, "end": 16}, FILE_KINDS, {}),
    Slot("extract_project_copc", "path", lambda f: {}, DAMAGED_ZIP_KINDS + [WITHOUT_POINTS], {}),
    Slot("extract_project_overlay", "path", lambda f: {}, DAMAGED_ZIP_KINDS + [WITHOUT_POINTS, WITHOUT_OVERLAY], {}),
    Slot("extract_project_seg", "path", lambda f: {}, DAMAGED_ZIP_KINDS + [WITHOUT_POINTS, WITHOUT_SEGMENT], {}),
    Slot("run_batch_export", "project", lambda f: {"output": str(f.path("out.las")), "format": "las"},
         PROJECT_KINDS + [legacy_without_points], {}),
    Slot("run_batch_export", "output", lambda f: {"project": str(f.bundle), "format": "las"}, OUTPUT_KINDS, {}, ".las"),
    Slot("save_project_edit", "path", lambda f: {"project": {"editLog": []}},
         DAMAGED_ZIP_KINDS + [WITHOUT_POINTS, WITHOUT_DOCUMENT], {}),
    Slot("save_project_with_overlay", "path", lambda f: {"project": {}},
         DAMAGED_ZIP_KINDS + [WITHOUT_POINTS, WITHOUT_DOCUMENT], {}),
    Slot("save_project_with_overlay", "overlay", lambda f: {"path": str(f.bare), "project": {}}, FILE_KINDS, {}, ".ovl"),
    Slot("save_project_with_overlay", "seg", lambda f: {"path": str(f.bare), "project": {}}, FILE_KINDS, {}, ".seg"),
    Slot("save_project_bundle", "path", lambda f: {"project": {}, "copc": str(f.copc)}, OUTPUT_KINDS, {}),
    Slot("save_project_bundle", "copc", lambda f: {"path": str(f.path("copy.pcproj")), "project": {}}, FILE_KINDS, {},
         ".copc.laz"),
    Slot("save_project_bundle", "overlay", copy_to, FILE_KINDS, {}, ".ovl"),
    Slot("save_project_bundle", "seg", copy_to, FILE_KINDS, {}, ".seg"),
    Slot("run_import", "inputs", new_project, TOOL_INPUT_KINDS, {}, ".las"),
    Slot("run_import", "inputs", new_project, TOOL_INPUT_KINDS, {}, ".copc.laz"),
    Slot("run_import", "projectPath", lambda f: {"inputs": [str(f.copc)]}, OUTPUT_KINDS + [device], {}),
    Slot("run_batch_import", "input", new_project, TOOL_INPUT_KINDS, {}, ".las"),
    Slot("run_batch_import", "projectPath", lambda f: {"input": str(f.copc)}, OUTPUT_KINDS + [device], {}),
    Slot("run_import_check", "inputs", lambda f: {}, TOOL_INPUT_KINDS, {}, ".las"),
    Slot("run_process", "input", lambda f: {"op": "ground", "params": {}, "origin": [0, 0, 0], "groups": [],
                                            "overlayOut": True}, TOOL_INPUT_KINDS, {}, ".copc.laz"),
    Slot("run_process", "overlayIn", lambda f: {**tool_args(f), "op": "ground", "params": {}, "overlayOut": True},
         TOOL_INPUT_KINDS, {}, ".ovl"),
    Slot("run_export", "input", lambda f: {"output": str(f.path("out.las")), "format": "las", "origin": [0, 0, 0],
                                           "groups": []}, TOOL_INPUT_KINDS, {}, ".copc.laz"),
    Slot("run_export", "overlay", lambda f: {**tool_args(f), "output": str(f.path("out.las")), "format": "las"},
         TOOL_INPUT_KINDS, {}, ".ovl"),
    Slot("run_export", "output", lambda f: {**tool_args(f), "format": "las"}, OUTPUT_KINDS, {}, ".las"),
]


def refusal_of(status: int, out: str, err: str) -> str | None:
    """The message of a refusal: an error, or a tool's result whose `ok` is false."""
    if status != 0:
        return err
    try:
        reply = json.loads(out)
    except ValueError:
        return None
    if isinstance(reply, dict) and reply.get("ok") is False:
        errors = reply.get("errors") or [reply.get("error")]
        return " / ".join(str(e) for e in errors)
    return None


def faults_of(message: str | None, named: Path, kind: str) -> list[str]:
    if message is None:
        return ["accepted"]
    faults = []
    if not re.search(REASONS[kind], message):
        faults.append("does not say what is wrong")
    # A file that cannot be written for its folder's sake may be named by that folder; a
    # device of the system is named by its whole path.
    names = [str(named) if kind == "system_device" else named.name] + ([named.parent.name] if kind in FOLDER_FAULTS else [])
    if not any(re.search(re.escape(name) + r"(?!\.tmp)", message) for name in names):
        faults.append(f"does not name {' or '.join(names)}")
    if re.search(r"\.tmp(」|\b)", message):
        faults.append("names a temporary file")
    if not JAPANESE.search(message):
        faults.append("not Japanese")
    if "Traceback" in message or "\n" in message:
        faults.append("more than one line")
    if words := internal_words(message, named):
        faults.append(f"internal words {words}")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--show", action="store_true", help="print every message")
    args = parser.parse_args()
    failed = waiting = count = 0
    with tempfile.TemporaryDirectory() as tmp:
        lab = Lab(args.cmd.resolve(), Path(tmp).resolve())
        fixtures = Fixtures(lab)
        for slot in SLOTS:
            for kind in slot.kinds:
                case = f"{slot.command}.{slot.key}: {kind.__name__}{'' if slot.suffix == '.pcproj' else ' ' + slot.suffix}"
                if args.only not in case:
                    continue
                if kind is in_read_only_folder and not lab.namespaces:
                    print(f"SKIP {case}: no mount namespace (unshare -rm) here")
                    continue
                count += 1
                path = kind(fixtures, slot.suffix)
                call = {**slot.sound(fixtures), slot.key: [str(path)] if slot.key == "inputs" else str(path)}
                setup = read_only(fixtures.read_only) if kind is in_read_only_folder else ""
                shutil.rmtree(lab.cache, ignore_errors=True)
                message = refusal_of(*lab.run(slot.command, call, setup))
                faults = faults_of(message, path, kind.__name__)
                # Only the job file a tool was given stays (the next run of that kind replaces it),
                # and the record of the run's own cache directory, which the next run removes.
                faults += [f"left {p} in the cache" for p in lab.cache_files()
                           if not Path(p).name.startswith("zanith_") and Path(p).name != ".owner"]
                branch = slot.waits.get(kind.__name__)
                if branch and faults:
                    waiting += 1
                    print(f"WAIT {case} ({branch}): {'; '.join(faults)} [{message}]")
                elif branch:
                    failed += 1
                    print(f"FAIL {case}: passes now: take off the mark for {branch} [{message}]")
                elif faults:
                    failed += 1
                    print(f"FAIL {case}: {'; '.join(faults)} [{message}]")
                elif args.show:
                    print(f"ok   {case}: {message}")
    print(f"{count - failed - waiting} of {count} cases passed, {waiting} wait for another branch")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

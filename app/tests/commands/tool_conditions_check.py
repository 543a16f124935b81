"""The tools under the conditions of users' machines, through lumivex-cmd and the real
launchers, case by case:

- locales: under an ISO-8859-1 and an EUC-JP locale (built with localedef into the case's own
  folder, LOCPATH), E57 and LAS exports onto Japanese names with an earlier export in place,
  the import check and the import of a file with a Japanese name, and the check of a missing
  one, reply as they do under the locale the suite runs in; the export lies whole where the
  earlier one lay, its class sidecar is named after it and names it, and nothing else is left
  beside them. Skipped where localedef or its character map is missing.
- a full cache disk: an E57 import, alone and after a LAZ input, into a cache on a small tmpfs
  says that the disk is full, naming the cache folder that holds the working copy's, and leaves
  nothing beside the project. Skipped where no mount namespace can be had.
- an address-space limit (ulimit -v) from 1 GiB down to 64 MiB, with OpenMP's threads as on a
  machine of 64 processors: an import, a denoise and E57 and LAS exports either succeed or say
  that memory ran short, in the tools' sentence or the program's.
- a file-size limit (ulimit -f) that the files never reach, 64 MiB and 20 MiB: the import
  check, the batch import and an E57 export of a small cloud succeed (the tools' memory files
  count against the limit too); past it, a LAZ export and an import name the limit, the
  import by the user's file rather than its working copy.
- a worker ended by a signal (a preloaded library kills the worker as it starts; skipped
  where no C compiler builds it): told by its signal, never as a damaged file, and as memory
  only after an allocation failure it printed.
- the modules folder on a noexec mount: the library the loader could not map is named, with
  the loader's words and the mount, not memory. Skipped where no mount namespace can be had.

Usage: tool_conditions_check.py --cmd LUMIVEX_CMD
"""
from __future__ import annotations

import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

from faults_check import PYTHON, REPO, run_checks

POINTS = 20000
# The user's environment without a locale of its own: each case sets the one it runs under.
BASE = {name: value for name, value in os.environ.items() if not name.startswith(("LC_", "LANG"))}
# (locale source, character map, name) as localedef builds them.
LOCALES = [("en_US", "ISO-8859-1", "en_US.ISO-8859-1"), ("ja_JP", "EUC-JP", "ja_JP.eucJP")]
# What the user reads when memory ran short: the tools' sentence, or the program's advice.
MEMORY_SAID = re.compile(r"メモリが足りません|メモリが不足している可能性があります")
# The tools' sentence of memory that ran short.
MEMORY_SENTENCE = "メモリが足りません。ほかのプログラムを閉じるか、点の少ないファイルで実行してください"
LIMITS_MIB = [1024, 512, 256, 64]
# OpenMP's threads as on a machine of 64 processors, whose stacks an address-space limit meets
# first, on any machine.
MANY_THREADS = {"OMP_NUM_THREADS": "64"}


class Lab:
    """A scratch folder and lumivex-cmd with its cache there."""

    def __init__(self, program: Path, root: Path):
        self.program, self.root = program, root
        self.cache = root / "cache"
        self.env = dict(BASE, XDG_CACHE_HOME=str(self.cache), LC_ALL="C.UTF-8")

    def run(self, name: str, args: dict, env: dict[str, str] | None = None, setup: str = "",
            address_space: int | None = None, file_size: int | None = None) -> tuple[int, dict | str]:
        """(exit status, the reply: its JSON value, or the error line), after `setup` (shell
        lines) in a mount namespace when given, under an address-space or file-size limit when
        given."""
        argv = [str(self.program), name, json.dumps(args, ensure_ascii=False)]
        if setup:
            argv = ["unshare", "-rm", "sh", "-ec", setup + '\nexec "$@"', "sh", *argv]

        def limit() -> None:
            for kind, size in ((resource.RLIMIT_AS, address_space), (resource.RLIMIT_FSIZE, file_size)):
                if size is not None:
                    resource.setrlimit(kind, (size, size))

        done = subprocess.run(argv, env={**self.env, **(env or {})}, capture_output=True, stdin=subprocess.DEVNULL,
                              preexec_fn=limit, timeout=300)
        out, err = (s.decode("utf-8", errors="replace").strip() for s in (done.stdout, done.stderr))
        return done.returncode, json.loads(out) if done.returncode == 0 and out.startswith("{") else err

    def cloud(self, name: str, points: int = POINTS, fmt: int = 3) -> Path:
        path = self.root / name
        subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", str(points), "--seed", "3",
                        "--format", str(fmt), str(path)], check=True, capture_output=True)
        return path

    def imported(self, source: Path) -> Path:
        """The working COPC of source's import, which the exports and processing read."""
        status, reply = self.run("run_import", {"inputs": [str(source)], "projectPath": str(source) + ".pcproj"})
        assert status == 0 and isinstance(reply, dict), reply
        return Path(reply["copc"])

    def export(self, copc: Path, target: Path, fmt: str, **run: object) -> tuple[int, dict | str]:
        return self.run("run_export", {"input": str(copc), "output": str(target), "format": fmt,
                                       "origin": [0, 0, 0], "groups": []}, **run)


def locale_env(root: Path, source: str, charmap: str, name: str) -> dict[str, str] | str:
    """The variables that select the locale built into root, or why it cannot be had."""
    if shutil.which("localedef") is None:
        return "no localedef here"
    subprocess.run(["localedef", "-i", source, "-f", charmap, str(root / name)], capture_output=True)
    env = {"LOCPATH": str(root), "LC_ALL": name}
    probe = subprocess.run([sys.executable, "-c", "import sys; print(sys.getfilesystemencoding())"],
                           env={**BASE, **env}, capture_output=True, text=True)
    if probe.returncode != 0 or probe.stdout.strip().replace("-", "").lower() in ("", "utf8"):
        return f"the locale {name} could not be built here (localedef -i {source} -f {charmap})"
    return env


def whole(path: Path, fmt: str) -> bool:
    """Whether the file is a whole export: an E57 file as long as its header says, a LAS file
    of POINTS records as long as its header makes it."""
    if not path.is_file():
        return False
    data = path.read_bytes()
    if fmt == "e57":
        return data[:8] == b"ASTM-E57" and struct.unpack_from("<Q", data, 16)[0] == len(data)
    offset, length = struct.unpack_from("<I", data, 96)[0], struct.unpack_from("<H", data, 105)[0]
    count = struct.unpack_from("<Q", data, 247)[0]
    return data[:4] == b"LASF" and count == POINTS and len(data) == offset + count * length


def without_seconds(reply: dict | str) -> dict | str:
    return {k: v for k, v in reply.items() if k != "seconds"} if isinstance(reply, dict) else reply


def error_of(reply: dict | str) -> str:
    """What a reply tells the user of a failure: its error, or its errors joined."""
    if isinstance(reply, dict):
        return reply.get("error") or " / ".join(reply.get("errors", []))
    return reply


# Each case makes what it needs in the lab and gives what it found wrong.

def paths_under_other_locales(lab: Lab) -> list[str] | str:
    faults: list[str] = []
    source = lab.cloud("点群.las")
    copc = lab.imported(source)
    for locale in LOCALES:
        env = locale_env(lab.root, *locale)
        if isinstance(env, str):
            return env
        folder = lab.root / f"out-{locale[2]}"
        folder.mkdir()

        def fault(what: str, found: object, locale: str = locale[2]) -> None:
            faults.append(f"{locale}, {what}: {found}")

        for fmt in ("e57", "las"):
            exports = folder / fmt
            exports.mkdir()
            target = exports / f"書き出し.{fmt}"
            earlier = lab.export(copc, target, fmt)
            told = lab.export(copc, target, fmt, env=env)
            if without_seconds(told[1]) != without_seconds(earlier[1]):
                fault(f"{fmt} export", f"replied {told}, under UTF-8 {earlier}")
            if not whole(target, fmt):
                fault(f"{fmt} export", f"{target.name} is not whole ({target.stat().st_size} bytes)")
            sidecar = exports / f"{target.name}.classes.json"
            if not sidecar.exists() or json.loads(sidecar.read_text(encoding="utf-8")).get("output") != target.name:
                fault(f"{fmt} export", f"no sidecar {sidecar.name} naming {target.name}")
            left = sorted(p.name for p in exports.iterdir() if p.name not in (target.name, sidecar.name))
            if left:
                fault(f"{fmt} export", f"left {left}")
        for what, name, args in [
            ("check", "run_import_check", {"inputs": [str(source)]}),
            ("check of a missing file", "run_import_check", {"inputs": [str(lab.root / "無い.las")]}),
            ("import", "run_import", {"inputs": [str(source)], "projectPath": str(folder / "現場.pcproj")}),
        ]:
            expected = lab.run(name, args)
            told = lab.run(name, args, env=env)
            copc_aside = [{k: v for k, v in r.items() if k != "copc"} if isinstance(r, dict) else r
                          for _, r in (told, expected)]
            if told[0] != expected[0] or copc_aside[0] != copc_aside[1]:
                fault(what, f"replied {told}, under UTF-8 {expected}")
        if not (folder / "現場.pcproj").is_file():
            fault("import", "no 現場.pcproj")
    return faults


def e57_imported_into_a_full_cache(lab: Lab) -> list[str]:
    """The E57 spill finds the disk full: the disk and the cache folder, never an input as
    unreadable (numpy's tofile lost the system's error)."""
    faults: list[str] = []
    copc = lab.imported(lab.cloud("scan.las", 100_000))
    scan = lab.root / "走査.e57"
    assert lab.export(copc, scan, "e57")[0] == 0
    laz = lab.cloud("small.laz", 3000, 7)
    shutil.rmtree(lab.cache)
    room = f'mkdir -p "{lab.cache}"\nmount -t tmpfs -o size=1m tmpfs "{lab.cache}"'
    said = re.escape(f"ディスクの空きが足りないため、フォルダ {lab.cache}/Lumivex/cache/") + r"\d+-[0-9a-f]{16} に書き込めません"
    for what, inputs in [("alone", [scan]), ("after a LAZ input", [laz, scan])]:
        project = lab.root / "site.pcproj"
        status, told = lab.run("run_import", {"inputs": [str(p) for p in inputs], "projectPath": str(project)},
                               setup=room)
        if status != 1 or not re.fullmatch(said, str(told)):
            faults.append(f"{what}: status {status}, [{told}], wanted [{said}]")
        faults += [f"{what}: left {p.name}" for p in lab.root.glob("site.pcproj*")]
    return faults


def runs_under_an_address_space_limit(lab: Lab) -> list[str]:
    faults: list[str] = []
    source = lab.cloud("points.las", 100_000)
    copc = lab.imported(source)
    runs: list[tuple[str, Callable[[int], tuple[int, dict | str]]]] = [
        ("import", lambda limit: lab.run("run_import", {"inputs": [str(source)],
                                                        "projectPath": str(lab.root / "m.pcproj")},
                                         env=MANY_THREADS, address_space=limit)),
        ("denoise", lambda limit: lab.run("run_process", {"input": str(copc), "op": "denoise", "params": {},
                                                          "origin": [0, 0, 0], "groups": [], "overlayOut": True},
                                          env=MANY_THREADS, address_space=limit)),
        *[(f"{fmt} export", lambda limit, fmt=fmt: lab.export(copc, lab.root / f"out.{fmt}", fmt, env=MANY_THREADS,
                                                              address_space=limit))
          for fmt in ("e57", "las")],
    ]
    for mib in LIMITS_MIB:
        for what, run in runs:
            status, told = run(mib << 20)
            if isinstance(told, dict) and told.get("ok"):
                continue
            said = error_of(told)
            if not MEMORY_SAID.search(said):
                faults.append(f"{what} under {mib} MiB: status {status}, [{said}]")
    return faults


def runs_under_a_file_size_limit(lab: Lab) -> list[str]:
    """A limit that the inputs and outputs never reach refuses nothing; past it, the limit is told."""
    faults: list[str] = []
    source = lab.cloud("in.las")
    copc = lab.imported(source)
    for mib in (64, 20):
        folder = lab.root / f"under-{mib}"
        folder.mkdir()
        for what, name, args in [
            ("check", "run_import_check", {"inputs": [str(source)]}),
            ("batch import", "run_batch_import", {"input": str(source), "projectPath": str(folder / "b.pcproj")}),
            ("e57 export", "run_export", {"input": str(copc), "output": str(folder / "o.e57"), "format": "e57",
                                          "origin": [0, 0, 0], "groups": []}),
        ]:
            status, told = lab.run(name, args, file_size=mib << 20)
            if not (isinstance(told, dict) and told.get("ok")):
                faults.append(f"{what} under {mib} MiB: status {status}, [{error_of(told)}]")
    # Past a limit of 64 KiB: the working copy of POINTS points and their LAZ export are larger.
    limit = "このセッションのファイルサイズの上限 64 KiB を超えます"
    for what, run, wanted in [
        ("laz export", lambda: lab.export(copc, lab.root / "past.laz", "laz", file_size=64 << 10),
         f"エクスポート失敗: 「past.laz」を書き込めません（{limit}）"),
        ("import", lambda: lab.run("run_import", {"inputs": [str(source)], "projectPath": str(lab.root / "past.pcproj")},
                                   file_size=64 << 10),
         f"「in.las」を変換できません（作業用のファイルが{limit}）"),
    ]:
        status, told = run()
        if error_of(told) != wanted:
            faults.append(f"{what} past the limit: status {status}, [{error_of(told)}], wanted [{wanted}]")
    return faults


# A library that, preloaded, kills the process it starts in by DYING_SIGNAL where its command
# line holds DYING_PROGRAM, after printing DYING_SAYS: a worker ended as a crash would end it.
DYING_SOURCE = r"""
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

__attribute__((constructor)) static void die_as_told(void) {
  const char* program = getenv("DYING_PROGRAM");
  const char* number = getenv("DYING_SIGNAL");
  if (!program || !number) return;
  char line[8192] = {0};
  const int fd = open("/proc/self/cmdline", O_RDONLY);
  const ssize_t n = fd < 0 ? 0 : read(fd, line, sizeof line - 1);
  if (fd >= 0) close(fd);
  for (ssize_t i = 0; i < n; ++i)
    if (line[i] == '\0') line[i] = ' ';
  if (!strstr(line, program)) return;
  const char* says = getenv("DYING_SAYS");
  if (says) fprintf(stderr, "%s\n", says);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  kill(getpid(), atoi(number));
}
"""


def workers_ended_by_signals(lab: Lab) -> list[str] | str:
    compiler = shutil.which("cc")
    if compiler is None:
        return "no C compiler (cc) to build the library that ends a worker"
    (lab.root / "dying.c").write_text(DYING_SOURCE)
    library = lab.root / "dying.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(lab.root / "dying.c")], check=True)
    source = lab.cloud("in.las")
    copc = lab.imported(source)
    ended = "ツールのプロセスが異常終了しました（シグナル {}）"
    e57 = {"input": str(copc), "output": str(lab.root / "o.e57"), "format": "e57", "origin": [0, 0, 0], "groups": []}
    faults: list[str] = []
    for what, name, args, program, number, says, wanted in [
        ("check, reader crashed", "run_import_check", {"inputs": [str(source)]}, "heskin._input_chunks",
         signal.SIGSEGV, "", "in.las: 読み込み失敗: " + ended.format("SIGSEGV")),
        ("import, compressor killed", "run_import", {"inputs": [str(source)], "projectPath": str(lab.root / "k.pcproj")},
         "heskin._compress_worker", signal.SIGKILL, "", "「in.las」の変換中に、" + ended.format("SIGKILL")),
        ("e57 export, writer aborted", "run_export", e57, "dastrel._scan_process", signal.SIGABRT, "",
         "エクスポート失敗: 「data.copc.laz」のエクスポート中に、" + ended.format("SIGABRT")),
        ("e57 export, writer aborted after a refused allocation", "run_export", e57, "dastrel._scan_process",
         signal.SIGABRT, "memory allocation of 264 bytes failed", "エクスポート失敗: " + MEMORY_SENTENCE),
    ]:
        env = {"LD_PRELOAD": str(library), "DYING_PROGRAM": program, "DYING_SIGNAL": str(int(number)),
               **({"DYING_SAYS": says} if says else {})}
        status, told = lab.run(name, args, env=env)
        if error_of(told) != wanted:
            faults.append(f"{what}: status {status}, [{error_of(told)}], wanted [{wanted}]")
    return faults


def a_library_on_a_noexec_mount(lab: Lab) -> list[str]:
    modules = REPO / "modules"
    noexec = f'mount --bind "{modules}" "{modules}"\nmount -o remount,bind,noexec "{modules}"'
    wanted = re.compile(r"ライブラリ「" + re.escape(str(modules)) + r"/\S+\.so」を読み込めません"
                        r"（failed to map segment from shared object）。フォルダ " + re.escape(str(modules)) +
                        r"/\S+ は実行を許さない設定（noexec）でマウントされています")
    source = lab.cloud("in.las", 3000)
    faults: list[str] = []
    for what, name, args in [
        ("check", "run_import_check", {"inputs": [str(source)]}),
        ("e57 export", "run_export", {"input": str(source), "output": str(lab.root / "o.e57"), "format": "e57",
                                      "origin": [0, 0, 0], "groups": []}),
    ]:
        status, told = lab.run(name, args, setup=noexec)
        if status != 1 or not wanted.search(error_of(told)):
            faults.append(f"{what}: status {status}, [{error_of(told)}]")
    return faults


MOUNTED = {e57_imported_into_a_full_cache, a_library_on_a_noexec_mount}
CASES = [paths_under_other_locales, e57_imported_into_a_full_cache, runs_under_an_address_space_limit,
         runs_under_a_file_size_limit, workers_ended_by_signals, a_library_on_a_noexec_mount]


if __name__ == "__main__":
    sys.exit(run_checks(CASES, MOUNTED, Lab))

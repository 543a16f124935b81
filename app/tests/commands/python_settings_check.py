"""The tools run in the program's own Python whatever the user's shell holds, through
lumivex-cmd and the real launchers, case by case:

- settings: with another Python's settings in the user's environment (PYTHONPATH at a folder
  whose numpy raises on import; PYTHONHOME at a folder that does not exist; PYTHONSTARTUP at a
  script that raises, with PYTHONINSPECT, which would run it once the launcher is done;
  PYTHONUSERBASE whose site folder holds that numpy), started in a folder holding that
  numpy, or started without standard input, the import check, the import, a denoise and an export reply as they do with none of
  them set, the case's own folder and the time taken aside.
- environments: with the tools' environment missing, or so broken that its interpreter dies
  in its start-up, each of those commands replies one sentence naming the environment's folder.

Usage: python_settings_check.py --cmd LUMIVEX_CMD
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tool_environments import REPO, environment_without_standard_library, program_beside

PYTHON = REPO / ".venv" / "bin" / "python3"
POINTS = 20000
# The user's environment as the cases start from it: nothing of Python's own in it.
BASE = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
# The program started with its descriptor 0 closed, as some launchers and services start it.
WITHOUT_INPUT = ("sh", "-c", 'exec "$@" <&-', "sh")


def other_python(folder: Path) -> dict[str, tuple[dict[str, str], Path | None]]:
    """Another Python's settings and the working folder by case, pointing at what `folder` holds:
    a numpy that raises on import, on PYTHONPATH, in a user site folder and in the working
    folder, and a start-up script that raises."""
    numpy = 'raise ImportError("the numpy of another Python")\n'
    user_base = folder / "user"
    for site in (folder / "site", Path(sysconfig.get_path("purelib", "posix_user", {"userbase": str(user_base)}))):
        (site / "numpy").mkdir(parents=True)
        (site / "numpy" / "__init__.py").write_text(numpy)
    (folder / "startup.py").write_text('raise RuntimeError("the start-up script of another Python")\n')
    return {"PYTHONPATH": ({"PYTHONPATH": str(folder / "site")}, None),
            "PYTHONHOME": ({"PYTHONHOME": str(folder / "missing")}, None),
            "PYTHONSTARTUP": ({"PYTHONSTARTUP": str(folder / "startup.py"), "PYTHONINSPECT": "1"}, None),
            "PYTHONUSERBASE": ({"PYTHONUSERBASE": str(user_base)}, None),
            "working folder": ({}, folder / "site")}


def run(program: Path, name: str, args: dict, env: dict[str, str], cwd: Path | None = None,
        launch: tuple[str, ...] = ()) -> tuple[int, object]:
    """(exit status, the reply: its JSON value, or the error line), the program started by `launch`."""
    done = subprocess.run([*launch, str(program), name, json.dumps(args)], env=env, cwd=cwd, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=300)
    return done.returncode, json.loads(done.stdout) if done.returncode == 0 else done.stderr.strip()


def replies(program: Path, folder: Path, las: Path, copc: Path, settings: dict[str, str],
            cwd: Path | None = None, launch: tuple[str, ...] = ()) -> dict[str, tuple[int, object]]:
    """The four commands' replies in `folder` (its cache and outputs there) with `settings` added
    to the user's environment, run in `cwd`, started by `launch`; the denoise and the export
    work on `copc`."""
    folder.mkdir()
    env = {**BASE, "XDG_CACHE_HOME": str(folder / "cache"), **settings}
    calls = {"run_import_check": {"inputs": [str(las)]},
             "run_import": {"inputs": [str(las)], "projectPath": str(folder / "site.pcproj")},
             "run_process": {"input": str(copc), "op": "denoise", "params": {}, "origin": [0, 0, 0], "groups": [],
                             "overlayOut": True},
             "run_export": {"input": str(copc), "output": str(folder / "out.las"), "format": "las",
                            "origin": [0, 0, 0], "groups": []}}
    return {name: run(program, name, args, env, cwd, launch) for name, args in calls.items()}


def sensibly(value: object, folder: Path) -> object:
    """The reply with the case's folder as <case>, the program's own cache folder (its process id
    and a fresh suffix) as <pid>, and the time taken left out."""
    if isinstance(value, dict):
        return {k: sensibly(v, folder) for k, v in value.items() if k != "seconds"}
    if isinstance(value, (list, tuple)):
        return [sensibly(v, folder) for v in value]
    if isinstance(value, str) and value.startswith(str(folder)):
        return re.sub(r"/\d+-[0-9a-f]{16}/", "/<pid>/", "<case>" + value[len(str(folder)):])
    return value


def settings_cases(program: Path, root: Path, las: Path, copc: Path) -> list[str]:
    """Each command, with another Python's settings set or without standard input, as with none."""
    cases = {"clean": ({}, None), **other_python(root / "other-python"),
             "no standard input": ({}, None, WITHOUT_INPUT)}
    with ThreadPoolExecutor(len(cases)) as pool:
        got = dict(zip(cases, pool.map(lambda case: replies(program, root / case, las, copc, *cases[case]), cases)))
    expected = {name: sensibly(reply, root / "clean") for name, reply in got.pop("clean").items()}
    faults = [f"clean: {name} replied {reply}" for name, reply in expected.items() if reply[0] != 0]
    for case, answers in got.items():
        for name, reply in answers.items():
            if sensibly(reply, root / case) != expected[name]:
                faults.append(f"{case}: {name} replied {str(reply)[:400]}, with none set {str(expected[name])[:400]}")
    return faults


def environment_cases(program: Path, root: Path, las: Path, copc: Path) -> list[str]:
    """Each command, with the program's tools' environment missing or unable to start."""
    home = root / "home"
    home.mkdir()
    broken = environment_without_standard_library(root / "broken-environment")
    cases = {"missing": (None, home / "miniconda3" / "envs" / "pdal", "が見つからないため"),
             "no-standard-library": (broken, None, "が壊れていて Python が起動しないため")}
    faults = []
    for case, (environment, named, why) in cases.items():
        copy = program_beside(program, root / case / "program", environment)
        named = named or copy.parent / "resources" / "pdal-env"
        said = f"ツールを実行する Python 環境のフォルダー「{named}」{why}、ツールを起動できません。"
        for name, reply in replies(copy, root / case / "run", las, copc, {"HOME": str(home)}).items():
            if reply != (1, said):
                faults.append(f"{case}: {name} replied {str(reply)[:400]}, not [{said}]")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmd", type=Path, required=True)
    args = parser.parse_args()
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp).resolve()
        las = root / "scan.las"
        subprocess.run([str(PYTHON), str(REPO / "tools" / "synthcloud"), "--points", str(POINTS), "--seed", "7", str(las)],
                       check=True, capture_output=True)
        env = {**BASE, "XDG_CACHE_HOME": str(root / "cache")}
        status, imported = run(args.cmd, "run_import", {"inputs": [str(las)], "projectPath": str(root / "site.pcproj")}, env)
        if status != 0:
            print(f"FAIL the import in a clean environment: {imported}")
            return 1
        copc = Path(shutil.copyfile(imported["copc"], root / "site.copc.laz"))
        for case in (settings_cases, environment_cases):
            faults = case(args.cmd.resolve(), root, las, copc)
            for fault in faults:
                print(f"FAIL {case.__name__}: {fault}")
            failed += bool(faults)
    print(f"{2 - failed} of 2 cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

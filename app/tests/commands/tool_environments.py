"""Tools' Python environments of a check's making, and lumivex-cmd copied beside one: the
program finds the tools' environment and the launchers in the resources folder beside its
own resolved path, so a link to the program would not do."""
from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
PROJECT_ENVIRONMENT = REPO / ".venv"


def site_folder(environment: Path) -> Path:
    return Path(sysconfig.get_path("purelib", "posix_prefix", {"base": str(environment)}))


def program_beside(program: Path, folder: Path, environment: Path | None) -> Path:
    """A copy of `program` in `folder` with resources/ beside it: the project's launchers and,
    unless None, `environment` as the tools' Python environment."""
    resources = folder / "resources"
    resources.mkdir(parents=True)
    (resources / "tools").symlink_to(REPO / "resources" / "tools")
    if environment is not None:
        (resources / "pdal-env").symlink_to(environment)
    return Path(shutil.copy2(program, folder / program.name))


def environment_over_project(folder: Path, files: dict[str, str]) -> Path:
    """A virtual environment that sees the project environment's packages and modules (through
    a path file, as the test environment does) and holds `files` in its own site folder."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True)
    site = site_folder(folder)
    (site / "project.pth").write_text(f"import site; site.addsitedir({str(site_folder(PROJECT_ENVIRONMENT))!r})\n")
    for name, text in files.items():
        (site / name).write_text(text)
    return folder


def environment_without_standard_library(folder: Path) -> Path:
    """A virtual environment whose base has lost its standard library but the landmark Python
    looks for (lib/pythonX.Y/os.py): its interpreter dies in its start-up, dumping its paths."""
    real = Path(sys.executable).resolve()
    (folder / "bin").mkdir(parents=True)
    (folder / "bin" / "python3").symlink_to(real)
    (folder / "pyvenv.cfg").write_text(f"home = {folder / 'bin'}\n")
    standard_library = folder / "lib" / real.name
    standard_library.mkdir(parents=True)
    (standard_library / "os.py").write_text("")
    return folder


# Loaded by a tool's interpreter before anything else (a path file): the first interpreter
# started while LUMIVEX_TEST_HANG names a file not there yet writes its process id there and
# hangs, as a tool at work that does not end by itself; later ones run as usual.
HANG_HOOK = """
import os, time

_mark = os.environ.get("LUMIVEX_TEST_HANG")
if _mark:
    try:
        _fd = os.open(_mark + ".part", os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    except FileExistsError:
        _fd = -1
    if _fd >= 0:
        os.write(_fd, str(os.getpid()).encode())
        os.close(_fd)
        os.rename(_mark + ".part", _mark)
        while True:
            time.sleep(3600)
"""


def hanging_environment(folder: Path) -> Path:
    """The project environment with HANG_HOOK loaded by each of its interpreters."""
    return environment_over_project(folder, {"hang_hook.py": HANG_HOOK, "hang_hook.pth": "import hang_hook\n"})

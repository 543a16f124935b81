"""Every bench script runs through at a tiny size, as from a fresh clone: its work folder
(LUMIVEX_BENCH_OUT) not there yet, started from the repository root by the interpreter its
usage names. No figure is checked: a script that no longer starts, or stops on the way,
fails here instead of in its next user's hands."""
from __future__ import annotations

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

import sample_data

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
PYTHON = str(ROOT / ".venv" / "bin" / "python3")
TEST_PYTHON = str(ROOT / ".venv-test" / "bin" / "python3")
CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
PROGRAM = ROOT / "build" / "app" / "lumivex"
# A virtual screen of the run's own, as the window checks take one.
SCREEN = [PYTHON, str(ROOT / "app" / "tests" / "shell" / "virtual_screen.py"), "1920x1080"]
# Generous: a hung script ends the case instead of the suite.
HANG_SECONDS = 600


@dataclass
class Run:
    argv: list[str]
    program: bool = False     # needs the built program (lumivex-cmd, or the window under a virtual screen)
    samples: tuple[str, ...] = ()

    def missing(self) -> str | None:
        """Why this run cannot start here, if it cannot."""
        if self.program and not (CLI.exists() and PROGRAM.exists()):
            return "the program is not built (scripts/setup.sh builds it)"
        if self.argv[0] == SCREEN[0] and not shutil.which("Xvfb") and self.argv[1:2] == SCREEN[1:2]:
            return "no Xvfb for a virtual screen"
        gone = sample_data.missing(*self.samples)
        return sample_data.absent(gone) if gone else None


def bench(script: str, *args: str, python: str = PYTHON) -> list[str]:
    return [python, str(BENCH / script), *args]


def windowed(script: str, *args: str) -> list[str]:
    return [*SCREEN, *bench(script, *args)]


RUNS: dict[str, Run] = {
    "damaged_chunks_bench.py": Run(bench("damaged_chunks_bench.py", "--runs", "0", "--routes", "export-las"),
                                   program=True, samples=("las/simple.copc.laz", "las/simple.laz")),
    "export_bench.py": Run(bench("export_bench.py", "--points", "20000", "--repeat", "1")),
    "filters_bench.py": Run(bench("filters_bench.py", "--points", "20000", "--threads", "1", python=TEST_PYTHON)),
    "ground_quality.py": Run(bench("ground_quality.py", "--points", "20000", "--seeds", "1")),
    "heskin_bench.py": Run(bench("heskin_bench.py", "--points", "20000", "--repeat", "1")),
    "import_bench.py": Run(bench("import_bench.py", "--points", "20000", "--pairs", "1", "--routes", "import,stages,copy"),
                           program=True),
    "import_bench.py --e57": Run(bench("import_bench.py", "--e57", "20000", "--pairs", "1"), program=True),
    "octree_bench.py": Run(bench("octree_bench.py", "--points", "20000", "--repeat", "1")),
    "page_bench.py": Run(windowed("page_bench.py", "--points", "20000"), program=True),
    "page_edit_bench.py": Run(bench("page_edit_bench.py", "--points", "20000", "--repeat", "1")),
    "page_edit_window.py": Run(windowed("page_edit_window.py", "--points", "20000", "--rounds", "1"), program=True),
    "page_memory_bench.py": Run(windowed("page_memory_bench.py", "--large", "20000", "--small", "5000", "--rounds", "1"),
                                program=True),
    "pellisk_bench.py": Run(bench("pellisk_bench.py", "--points", "20000", "--repeat", "1", "--pairs", "1",
                                  "--threads", "1")),
    "pointstages_bench.py": Run(bench("pointstages_bench.py", "--points", "20000", "--repeat", "1")),
    "process_bench.py": Run(bench("process_bench.py", "--points", "20000")),
    "scale_bench.py": Run(bench("scale_bench.py", "--points", "20000", "--tiles", "2"), program=True),
    "segment_bench.py": Run(bench("segment_bench.py", "--sizes", "20000")),
    "shell_bench.py": Run(windowed("shell_bench.py", "--file-mb", "32"), program=True),
    "tavrel_bench.py": Run(bench("tavrel_bench.py", "--points", "20000", "--repeat", "1")),
    "tavrel_dedup_bench.py": Run(bench("tavrel_dedup_bench.py", "--points", "20000", "--repeat", "1")),
    "tiled_agreement.py": Run(bench("tiled_agreement.py", "--points", "20000", "--sizes", "5000,10000")),
    # Both build their program with CMake first: one after the other, never two builds at once.
    "bundle_bench.sh, commands_bench.sh": Run(["bash", "-c", f'"{BENCH}/bundle_bench.sh" --size-gb 0.01 --dir "$0" && '
                                                             f'"{BENCH}/commands_bench.sh" --file-mb 32 "$0"'],
                                              program=True),
}


def test_every_script_has_a_tiny_run() -> None:
    scripts = {p.name for p in BENCH.iterdir() if p.suffix in (".py", ".sh")} - {"measure.py", Path(__file__).name}
    covered = {name for key in RUNS for name in key.replace(" --e57", "").split(", ")}
    assert covered == scripts


@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS.keys())
def test_a_tiny_run_goes_through(run: Run, tmp_path: Path) -> None:
    reason = run.missing()
    if reason:
        pytest.skip(reason)
    env = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    env["LUMIVEX_BENCH_OUT"] = str(tmp_path / "out")
    argv = [arg if arg != "$0" else arg for arg in run.argv]
    if argv[0] == "bash":
        argv.append(str(tmp_path))
    done = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-6000:]}"
    assert done.stdout.strip(), f"nothing printed\n{done.stderr[-6000:]}"

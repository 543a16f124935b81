"""Every bench script runs through at a tiny size as from a fresh clone: started from the
repository root by the interpreter its usage names, its work folder (LUMIVEX_BENCH_OUT) not
there yet, the window benches each on a virtual screen of its own. No figure is checked: a
script that no longer starts, or stops on its way, fails here instead of in its next user's
hands."""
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
BUILT = (ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd", ROOT / "build" / "app" / "lumivex")
SCREEN = [PYTHON, str(ROOT / "app" / "tests" / "shell" / "virtual_screen.py"), "1920x1080"]
TINY = ("--points", "20000")
# Only a hung script comes near this.
HANG_SECONDS = 600


@dataclass
class Run:
    argv: list[str]
    program: bool = False  # runs the built program
    window: bool = False   # on a virtual screen
    samples: tuple[str, ...] = ()

    def missing(self) -> str | None:
        """Why this run cannot go here, if it cannot."""
        if self.program and not all(path.exists() for path in BUILT):
            return "the program is not built (scripts/setup.sh builds it)"
        if self.window and not shutil.which("Xvfb"):
            return "no Xvfb for a virtual screen (scripts/setup.sh installs it)"
        gone = sample_data.missing(*self.samples)
        return sample_data.absent(gone) if gone else None


def script(name: str, *args: str, python: str = PYTHON) -> list[str]:
    return [python, str(BENCH / name), *args]


def window(name: str, *args: str) -> Run:
    return Run([*SCREEN, *script(name, *args)], program=True, window=True)


RUNS: dict[str, Run] = {
    "cache_sweep_bench.py": Run(script("cache_sweep_bench.py", "--folders", "50", "--repeat", "1"), program=True),
    "damaged_chunks_bench.py": Run(script("damaged_chunks_bench.py", "--runs", "0", "--routes", "export-las"),
                                   program=True, samples=("las/simple.copc.laz", "las/simple.laz")),
    "export_bench.py": Run(script("export_bench.py", *TINY, "--repeat", "1")),
    "filters_bench.py": Run(script("filters_bench.py", *TINY, "--threads", "1", python=TEST_PYTHON)),
    "ground_quality.py": Run(script("ground_quality.py", *TINY, "--seeds", "1")),
    "heskin_bench.py": Run(script("heskin_bench.py", *TINY, "--repeat", "1")),
    "import_bench.py": Run(script("import_bench.py", *TINY, "--pairs", "1", "--routes", "import,stages,copy"),
                           program=True),
    "import_bench.py --e57": Run(script("import_bench.py", "--e57", "20000", "--pairs", "1"), program=True),
    "octree_bench.py": Run(script("octree_bench.py", *TINY, "--repeat", "1")),
    "page_bench.py": window("page_bench.py", *TINY),
    "page_edit_bench.py": Run(script("page_edit_bench.py", *TINY, "--repeat", "1")),
    "page_edit_window.py": window("page_edit_window.py", *TINY, "--rounds", "1"),
    "page_memory_bench.py": window("page_memory_bench.py", "--large", "20000", "--small", "5000", "--rounds", "1",
                                   "--hold-ms", "200"),
    "pellisk_bench.py": Run(script("pellisk_bench.py", *TINY, "--repeat", "1", "--pairs", "1", "--threads", "1")),
    "pointstages_bench.py": Run(script("pointstages_bench.py", *TINY, "--repeat", "1")),
    "process_bench.py": Run(script("process_bench.py", *TINY)),
    "scale_bench.py": Run(script("scale_bench.py", *TINY, "--tiles", "2"), program=True),
    "segment_bench.py": Run(script("segment_bench.py", "--sizes", "20000")),
    "shell_bench.py": window("shell_bench.py", "--file-mb", "32"),
    "tavrel_bench.py": Run(script("tavrel_bench.py", *TINY, "--repeat", "1")),
    "tavrel_dedup_bench.py": Run(script("tavrel_dedup_bench.py", *TINY, "--repeat", "1")),
    "tiled_agreement.py": Run(script("tiled_agreement.py", *TINY, "--sizes", "5000,10000")),
    # Each builds its program with CMake first: one after the other, never two builds at once.
    "bundle_bench.sh, commands_bench.sh": Run(
        ["bash", "-c", 'bench/bundle_bench.sh --size-gb 0.01 --dir "$1" && bench/commands_bench.sh --file-mb 32 "$1"',
         "bench", "{tmp}"], program=True),
}


def test_every_bench_script_has_a_tiny_run() -> None:
    scripts = {p.name for p in BENCH.iterdir() if p.suffix in (".py", ".sh")} - {"measure.py", Path(__file__).name}
    assert {name for key in RUNS for name in key.removesuffix(" --e57").split(", ")} == scripts


@pytest.mark.parametrize("run", RUNS.values(), ids=RUNS.keys())
def test_a_tiny_run_goes_through(run: Run, tmp_path: Path) -> None:
    reason = run.missing()
    if reason:
        pytest.skip(reason)
    env = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    env["LUMIVEX_BENCH_OUT"] = str(tmp_path / "out")
    argv = [arg.replace("{tmp}", str(tmp_path)) for arg in run.argv]
    done = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, f"status {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-6000:]}"
    assert done.stdout.strip(), f"nothing printed\n{done.stderr[-6000:]}"

"""The parallel kernels' team-agreement cases again, each in a child process whose OpenMP gives a
kernel fewer threads than it asks for: a thread limit, and a team the runtime sizes by the
machine's load. A kernel that cuts its work by the team it asked for loses rows or, where its
threads wait on each other, waits forever; cut by the team it got, every case still gives the
one-thread result. A child that does not end in time is killed and fails the case."""
from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
BUILT = ROOT / "build" / "modules"
TIME_LIMIT = 300  # seconds; a guard against a hang, far above any case's run

# The GoogleTest cases that run a kernel on teams of several sizes against one thread:
# (test program under build/modules/, filter).
GTEST_CASES = {
    "cloth": ("native/ground/ground_tests", "Cloths/SameClothOnAnyTeam.*"),
    "smrf, kind boxes": ("native/ground/ground_tests", "Smrf.SameResultOnAnyTeam:KindBoxes.*"),
    "rows outside nodes": ("native/octree/octree_tests", "RowsOutsideNodesRuns.SameCountsOnAnyTeam*"),
    "split by tile": ("native/octree/octree_tests", "Rows/SplitByTile.*"),
    "node assignment": ("native/octree/octree_tests", "Clouds/AssignClouds.MatchesTranscriptionOnAnyThreadCount/*"),
    "radius outliers": ("native/noise/noise_tests",
                        "Clouds/RadiusOutliersTeams.*:RadiusOutliers.AllocationFailureInTheTeamIsThrownToTheCaller"),
    "opening, inpaint": ("native/grid/grid_tests",
                         "Morphology.OpeningIsTheSameOnAnyTeam*:Inpaint.FillsEveryRasterAsTheDefinitionSays"),
    "spill split": ("native/spill/spill_tests", "Grids/SplitAgrees.*"),
    "edit kernel": ("pellisk/pellisk_tests", "ApplyGroups.ThreadCountNeverChangesAClass:ApplyGroups.Culled*OnAny*"),
    "duplicates": ("tavrel/tavrel_tests", "MarkDuplicatesPacked.ThreadCountNeverChangesAMark"),
}

# The same through the Python cores: pytest cases that compare thread counts.
PYTEST_CASES = {
    "tiled build": ["modules/brandel/tests/test_build.py::test_same_file_on_any_thread_count_and_open_file_bound"],
    "tile spill": ["modules/corvath/tests/test_split.py::test_any_thread_count_splits_alike"],
    "stage filters": ["modules/pointstages/tests/test_ground_noise.py::test_same_classes_on_one_and_many_threads",
                      "modules/pointstages/tests/test_smrf_cut_dir.py::test_cut_gives_the_same_classes_on_one_and_many_threads"],
    "record passes": ["modules/pointstages/tests/test_las_dims.py::test_core_and_numpy_paths_and_thread_counts_agree",
                      "modules/pointstages/tests/test_las_write.py::test_stats_are_laspy_s_on_any_thread_count",
                      "modules/pointstages/tests/test_quantize.py::test_column_bounds_are_numpy_s_on_any_thread_count"],
    "edit drivers": ["modules/pellisk/tests/test_kernel_drivers.py::test_one_thread_equals_many_and_raw_equals_f64",
                     "modules/pellisk/tests/test_kernel_drivers.py::test_culled_equals_unculled_on_any_block_and_thread_count"],
    "duplicates": ["modules/tavrel/tests/test_duplicates.py::test_compiled_route_equals_the_multi_key_sort_on_any_thread_count"],
    "segmentation": ["modules/segment/tests/test_run.py::test_same_bytes_on_one_and_many_threads"],
}

SETTINGS = {
    "limit-2": {"OMP_THREAD_LIMIT": "2"},
    "dynamic-limit-3": {"OMP_DYNAMIC": "true", "OMP_THREAD_LIMIT": "3"},
}


def run_child(argv: list[str], setting: dict[str, str]) -> subprocess.CompletedProcess:
    """argv run to its end under `setting`, or killed with everything it started."""
    proc = subprocess.Popen(argv, cwd=ROOT, env={**os.environ, **setting}, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail(f"not ended within {TIME_LIMIT} s under {setting}:\n{out[-3000:]}")
    return subprocess.CompletedProcess(argv, proc.returncode, out)


@pytest.mark.parametrize("setting", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("program, cases", GTEST_CASES.values(), ids=GTEST_CASES.keys())
def test_kernel_cases_agree_on_the_team_they_get(program: str, cases: str, setting: dict[str, str]) -> None:
    binary = BUILT / program
    if not binary.exists():
        pytest.skip(f"{program} is not built")
    run = run_child([str(binary), f"--gtest_filter={cases}"], setting)
    passed = re.search(r"\[  PASSED  \] (\d+) test", run.stdout)
    assert run.returncode == 0 and passed and int(passed[1]) > 0, run.stdout[-3000:]


@pytest.mark.parametrize("setting", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("cases", PYTEST_CASES.values(), ids=PYTEST_CASES.keys())
def test_python_core_cases_agree_on_the_team_they_get(cases: list[str], setting: dict[str, str]) -> None:
    run = run_child([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *cases],
                    setting)
    assert run.returncode == 0 and " passed" in run.stdout and "skipped" not in run.stdout, run.stdout[-3000:]

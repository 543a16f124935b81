"""Where the shared sample files are, for the tests, window checks and benchmarks that read them.

The samples are real LAS, LAZ, COPC and E57 files written by other software (las/: the test
data of the laspy project; e57/: the test data of the pye57 project). They are not part of
this repository: they lie in ../shared/data beside it, or in the folder that the variable
LUMIVEX_SAMPLE_DATA names. A case that needs a file which is not there is skipped, saying
which files are missing and where they come from; every other case runs.

Names are relative to the samples' folder: "las/simple.copc.laz", "e57/testWithNormals.e57".
"""
from __future__ import annotations

import os
import sys
from pathlib import Path

VARIABLE = "LUMIVEX_SAMPLE_DATA"
REPO = Path(__file__).resolve().parents[1]
# The exit status of a script that skips its whole run (CTest's SKIP_RETURN_CODE).
SKIPPED_STATUS = 77


def folder() -> Path:
    """The samples' folder: the variable's, or shared/data beside the repository."""
    named = os.environ.get(VARIABLE)
    return Path(named) if named else REPO.parent / "shared" / "data"


def path(name: str) -> Path:
    return folder() / name


def missing(*names: str) -> list[str]:
    """Those of `names` that are not there."""
    return [name for name in names if not path(name).is_file()]


def absent(names: list[str]) -> str:
    """One line: which sample files are missing and where they come from."""
    return (f"sample files missing in {folder()}: {', '.join(names)} (the shared samples, test data of "
            f"the laspy and pye57 projects: put them in ../shared/data beside the repository, or name "
            f"their folder in {VARIABLE})")


def needs(*names: str):
    """A pytest mark: the case skipped, saying why, unless every one of `names` is there."""
    import pytest

    gone = missing(*names)
    return pytest.mark.skipif(bool(gone), reason=absent(gone))


def case(name: str, *values: object):
    """A pytest parameter set: the path of sample `name` and `values`, known by the file's
    name, skipped alone where the file is missing."""
    import pytest

    return pytest.param(path(name), *values, id=Path(name).name, marks=needs(name))


def cases(*names: str) -> list:
    """pytest parameters: the path of each of `names`, each skipped alone where missing."""
    return [case(name) for name in names]


def found(*patterns: str) -> list[Path]:
    """The sample files matching any of `patterns` ("las/*.laz"), by name."""
    return sorted({p for pattern in patterns for p in folder().glob(pattern) if p.is_file()}, key=lambda p: p.name)


def each(*patterns: str) -> list:
    """pytest parameters: the path of every sample file matching any of `patterns`, known by
    its file name; without any, one skipped case saying so."""
    import pytest

    paths = found(*patterns)
    if paths:
        return [pytest.param(p, id=p.name) for p in paths]
    return [pytest.param(None, id="samples", marks=pytest.mark.skip(reason=absent(list(patterns))))]


def end_unless_present(*names: str) -> None:
    """For a script run as a whole (a window check): ends it as skipped, saying why, unless
    every one of `names` is there."""
    gone = missing(*names)
    if gone:
        print("skipped:", absent(gone))
        sys.exit(SKIPPED_STATUS)

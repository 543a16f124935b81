"""A job's own staging entry beside its output: made new by the job, or refused.

Whatever already stands at the name (a folder or file of the user's, another run's work) is
left alone: only what this call made is ever removed."""
from __future__ import annotations

import os
import shutil
from collections.abc import Iterator
from contextlib import contextmanager

# Readable too: a writer may read back what it wrote, or map the file.
_CREATE_NEW: int = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


def create_new(path: str) -> int:
    """A new, empty file at `path`, opened for writing and reading; FileExistsError when any
    entry (a link included) is there already."""
    return os.open(path, _CREATE_NEW, 0o666)


@contextmanager
def staging_folder(path: str) -> Iterator[str]:
    """A folder made at `path` for a job's files (FileExistsError when any entry is there
    already), removed with everything in it on leaving, whatever happens. Links inside it are
    removed, never followed."""
    os.mkdir(path)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)

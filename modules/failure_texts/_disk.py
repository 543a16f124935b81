"""A disk that filled up, or a file that reached the file-size limit, under a library that lost
the system's error.

lazrs turns the failed write of its output into "Failed to call flush", libE57 into
"write() failed (ErrorWriteFailed)": no errno survives. When a write fails so, the folder is
looked at right away, while the unfinished output still takes its space: a folder left
(almost) without free space is a full disk; an output as long as the session's file-size limit
(ulimit -f) met that limit, as the system's write stops there."""
from __future__ import annotations

import errno
import os
import resource
from collections.abc import Iterator
from contextlib import contextmanager

from ._system import os_error_in

# Below this much free space a write that failed is taken as one that found the disk full:
# writers fill a disk to its last block before the system refuses them.
NEARLY_FULL: int = 1 << 20


class DiskFull(OSError):
    """The output's folder ran out of space (errno ENOSPC, the output as its file)."""

    def __init__(self, path: str) -> None:
        super().__init__(errno.ENOSPC, os.strerror(errno.ENOSPC), path)


def _at_size_limit(path: str) -> bool:
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    try:
        return limit != resource.RLIM_INFINITY and os.stat(path).st_size >= limit
    except OSError:
        return False


def free_bytes(folder: str) -> int | None:
    try:
        st = os.statvfs(folder)
    except OSError:
        return None
    return st.f_bavail * st.f_frsize


@contextmanager
def writing(path: str) -> Iterator[None]:
    """Around a library writing `path`: an error it raises without the system's errno, once
    the folder of `path` is (almost) full, leaves as DiskFull; once `path` is as long as the
    file-size limit, as the system's EFBIG. Place it inside whatever removes the unfinished
    file on failure."""
    try:
        yield
    except (KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # a codec's panic is no Exception, yet is a failed write
        if os_error_in(e, with_errno=True) is None:
            free = free_bytes(os.path.dirname(os.path.abspath(path)))
            if free is not None and free < NEARLY_FULL:
                raise DiskFull(path) from e
            if _at_size_limit(path):
                raise OSError(errno.EFBIG, os.strerror(errno.EFBIG), path) from e
        raise

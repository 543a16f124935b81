"""A Python process of its own for work beside the caller's that would hold the interpreter
lock (lazrs while it decodes or compresses, libe57 while it writes), and what the two share:
memory files both map, and a pipe read exactly.

The worker gets the caller's modules on its path and one OpenBLAS thread, since it does no
linear algebra and numpy's import would otherwise wake a spinning thread on every processor.
A worker can be started ahead of its use (start_ahead), so that it loads its program while
the caller does other work; `started` then takes it."""
from __future__ import annotations

import atexit
import mmap
import os
import resource
import subprocess
import sys
from collections.abc import Sequence
from typing import BinaryIO

import failure_texts

# Seconds a worker whose pipe closed is given to end, before its end is judged without its status.
_ENDING: float = 10.0
# Workers started ahead and not yet taken, by program: each waits for its first message.
_ahead: dict[str, tuple["Worker", "MemoryFiles"]] = {}


def start_ahead(program: str, name: str, count: int) -> None:
    """A worker of `program` with `count` empty memory files, started now for the next `started`
    of the same program to take; one already waiting is kept."""
    if program not in _ahead:
        _ahead[program] = _new(program, name, count, 0)


def started(program: str, name: str, count: int, size: int = 0) -> tuple["Worker", "MemoryFiles"]:
    """A worker of `program` and its `count` memory files of `size` bytes at least: the one
    started ahead when there is one, else a new one. The caller ends both."""
    if program not in _ahead:
        return _new(program, name, count, size)
    proc, memory = _ahead.pop(program)
    if size:
        for slot in range(count):
            memory.grow(slot, size)
    return proc, memory


def _new(program: str, name: str, count: int, size: int) -> tuple["Worker", "MemoryFiles"]:
    memory = MemoryFiles(name, count, size)
    try:
        return start(program, pass_fds=memory.fds), memory
    except BaseException:
        memory.close()
        raise


@atexit.register
def _end_untaken() -> None:
    """Workers started ahead that no work took end with their caller."""
    while _ahead:
        proc, memory = _ahead.popitem()[1]
        end(proc)
        memory.close()


class Worker(subprocess.Popen):
    """A worker process, with what will show why it ended (`ending`, through which its standard
    error passes on to the caller's)."""

    def __init__(self, argv: list[str], pass_fds: Sequence[int], env: dict[str, str]) -> None:
        self.ending = failure_texts.Ending()
        try:
            super().__init__(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.ending.errors,
                             pass_fds=tuple(pass_fds), env=env)
        except BaseException:
            self.ending.close()
            raise


def start(program: str, pass_fds: Sequence[int] = ()) -> Worker:
    """`python -c program` with pipes for its standard input and output, in this interpreter's
    UTF-8 mode, so that it reads the paths it is sent as they were meant."""
    modules = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.pathsep.join(p for p in (modules, os.environ.get("PYTHONPATH", "")) if p)
    return Worker([sys.executable, "-X", f"utf8={sys.flags.utf8_mode}", "-c", program], pass_fds,
                  {**os.environ, "PYTHONPATH": path, "OPENBLAS_NUM_THREADS": "1"})


def end(proc: Worker | None) -> None:
    """Ends the worker where it stands, closes its pipes and passes its error output on."""
    if proc is None:
        return
    proc.kill()
    proc.wait()
    for stream in (proc.stdin, proc.stdout):
        try:
            stream.close()
        except OSError:
            pass  # a message the worker no longer reads
    proc.ending.close()


def ended(proc: Worker, error: BaseException, path: str | None = None) -> BaseException:
    """What to raise for a worker that ended before its work was done: what its end shows
    (failure_texts.Ending: MemoryError where the memory it ran out of shows, else its signal,
    with `path`, the file it read or wrote), else `error`."""
    try:
        status = proc.wait(timeout=_ENDING)
    except subprocess.TimeoutExpired:
        return error
    return proc.ending.cause(status, path) or error


def points_fitting(points: int, width: int) -> int:
    """`points` records of `width` bytes, or fewer where a memory file of them would pass this
    process's file-size limit (ulimit -f), which memory files count against as files do: a
    buffer of fewer points does the same work; at least 1."""
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit != resource.RLIM_INFINITY:
        points = min(points, limit // max(width, 1))
    return max(points, 1)


def read_exact(stream: BinaryIO, size: int) -> bytes:
    """`size` bytes of the pipe; EOFError when the other end goes first."""
    data = stream.read(size)
    if len(data) != size:
        raise EOFError("the other end of the pipe is gone")
    return data


def first_line(e: BaseException) -> str:
    """What a worker tells its caller of a failure: the first line of its message."""
    return (str(e).strip().splitlines() or [type(e).__name__])[0]


class MemoryFiles:
    """Memory files the caller and a worker both map (the worker by the descriptors in `fds`),
    each mapped here at `size` bytes and grown on demand. close() unmaps what nothing else
    holds (an array still held keeps its map until it goes) and closes the files."""

    def __init__(self, name: str, count: int, size: int = 0) -> None:
        self.fds: list[int] = []
        self.maps: list[mmap.mmap | None] = []
        try:
            for _ in range(count):
                self.fds.append(os.memfd_create(name, os.MFD_CLOEXEC))
                self.maps.append(None)
                if size:
                    self.grow(len(self.fds) - 1, size)
        except BaseException:
            self.close()
            raise

    def grow(self, slot: int, size: int) -> mmap.mmap:
        """Memory file `slot`, mapped at `size` bytes at least."""
        size = max(size, 1)
        view = self.maps[slot]
        if view is None or len(view) < size:
            if view is not None:
                view.close()
            os.ftruncate(self.fds[slot], size)
            view = self.maps[slot] = mmap.mmap(self.fds[slot], size)
        return view

    def close(self) -> None:
        for view in self.maps:
            if view is not None:
                try:
                    view.close()
                except BufferError:
                    pass  # still exported to an array: it goes with that array
        for fd in self.fds:
            os.close(fd)
        self.maps, self.fds = [], []

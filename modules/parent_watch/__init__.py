"""A tool's processes end with the program that started it, killed or not.

The program starts each launcher as the leader of a process group of its own and asks the
kernel to kill it (SIGKILL) when the program ends. What the tool starts in turn (the
conversion's watched child, worker processes) stays in that group but has no such
request: `start`, called by each launcher before anything else, forks a small watcher
into the group that waits for the program to end and then kills the whole group. From
then on the watcher answers for the leader too, whose own request is dropped, so that a
leader ending by itself is never taken for the program's end: the watcher then ends
quietly, and whatever the tool left is the program's to judge, as before.

A launcher that the program did not start (run by hand, by a test) has no such request and
starts no watcher. Processes that leave the group (a new session) are not reached; no tool
starts one."""
from __future__ import annotations

import ctypes
import fcntl
import os
import select
import signal

_PR_SET_PDEATHSIG = 1
_PR_GET_PDEATHSIG = 2


def start() -> None:
    """Forks the watcher of this tool's group when the program started this process (the
    group's leader, to be killed when its parent ends)."""
    leader = os.getpid()
    if os.getpgid(0) != leader or _death_signal() != signal.SIGKILL:
        return
    program = os.getppid()
    try:
        program_end = os.pidfd_open(program)
    except ProcessLookupError:
        return  # the program has ended: the kernel kills this process
    except OSError:
        return  # a kernel without pidfds: the leader alone ends with the program
    if os.getppid() != program:
        return  # the program ended before its descriptor was taken; the id may be another's now
    if os.fork() == 0:
        _watch(program_end, leader)
    os.close(program_end)
    _prctl(_PR_SET_PDEATHSIG, 0)


def _prctl(option: int, value: int | ctypes.c_int) -> int:
    return ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)


def _death_signal() -> int:
    """The signal the kernel sends this process when its parent ends; 0 for none."""
    sig = ctypes.c_int(0)
    return sig.value if _prctl(_PR_GET_PDEATHSIG, ctypes.byref(sig)) == 0 else 0


def _watch(program_end: int, leader: int) -> None:
    """The watcher's whole life: it holds none of the tool's streams, waits for the program
    or the leader to end, and kills the group when the program went first."""
    try:
        # Started without input, the program's descriptor may be 0: moved clear of the
        # streams let go of below, or the empty input put there would read as its end.
        program_end = fcntl.fcntl(program_end, fcntl.F_DUPFD_CLOEXEC, 3)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        try:
            leader_end = os.pidfd_open(leader)
        except ProcessLookupError:
            os._exit(0)  # the leader has ended and been reaped
        select.select([program_end, leader_end], [], [])
        # Both may have ended: a leader that ended is never killed for the program's end.
        if not select.select([leader_end], [], [], 0)[0]:
            os.killpg(leader, signal.SIGKILL)
    finally:
        os._exit(0)

"""A process of the run (a worker, the conversion's watched child) that ended before its work
was done, told as what its end shows.

Memory is told only where the end shows it: a SIGKILL while the kernel's out-of-memory killer
killed (its count in /proc/vmstat grew since the process started), or an abort or a failed
exit after the process printed that an allocation or a thread was refused (Rust's "memory
allocation of N bytes failed", C++'s std::bad_alloc, a thread pool that could not start: under
an address-space limit a thread's stack is the first thing refused). Any other end by a signal
is told as its signal: a library that crashes on an intact file says nothing of the file."""
from __future__ import annotations

import os
import re
import signal
import threading

from ._chain import chain

# How a process says, before it aborts or exits, that an allocation or a thread was refused.
_REFUSED = re.compile(rb"memory allocation of \d+ bytes failed|bad_alloc|MemoryError|out of memory|cannot allocate memory"
                      rb"|can't start new thread|ThreadPoolBuildError|thread creation failed|pthread_create failed",
                      re.IGNORECASE)
# The tail of the error output looked at: the last words before the end.
_TAIL: int = 1 << 16
# Seconds the rest of an ended child's error output is waited for.
_PATIENCE: float = 5.0


# What the user is told of a process ended by a signal, after the file's name or in a sentence.
ENDED_PHRASE = "ツールのプロセスが異常終了しました（シグナル {signal}）"
ENDED = "{file}の{work}中に、" + ENDED_PHRASE


class ProcessEnded(Exception):
    """A process of the run ended by `signal` with no sign of memory; `path` is the file it read
    or wrote, when known."""

    def __init__(self, signal_number: int, path: str | None = None) -> None:
        super().__init__(f"a process of the run ended by {signal_name(signal_number)}")
        self.signal, self.path = signal_number, path

    def phrase(self) -> str:
        return ENDED_PHRASE.format(signal=signal_name(self.signal))


def ended_in(error: BaseException) -> ProcessEnded | None:
    """The end of a process of the run in `error` or behind it."""
    return next((e for e in chain(error) if isinstance(e, ProcessEnded)), None)


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


def _oom_kills() -> int | None:
    """How many processes the kernel's out-of-memory killer has killed since boot."""
    try:
        with open("/proc/vmstat", "rb") as f:
            for line in f:
                if line.startswith(b"oom_kill "):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


class Ending:
    """What shows why a child process ends, taken as it starts: the out-of-memory killer's count,
    and the tail of its error output, which the child writes into a pipe (`errors`, to pass as
    its standard error) and a thread passes on to this process's own as it comes."""

    def __init__(self) -> None:
        self.kills = _oom_kills()
        self._read, self.errors = os.pipe()
        self._tail = bytearray()
        self._thread = threading.Thread(target=self._pass_on, daemon=True)
        self._thread.start()

    def cause(self, returncode: int, path: str | None = None) -> BaseException | None:
        """MemoryError where the child's end shows that memory ran out; else ProcessEnded for
        one ended by a signal (`path`: the file it read or wrote), None for one that exited."""
        if returncode == 0:
            return None
        self._drain()
        refused = bool(_REFUSED.search(self._tail))
        if returncode > 0:
            return MemoryError() if refused else None
        number = -returncode
        if number == signal.SIGKILL and self.kills is not None and (_oom_kills() or 0) > self.kills:
            return MemoryError()
        if number == signal.SIGABRT and refused:
            return MemoryError()
        return ProcessEnded(number, path)

    def close(self) -> None:
        """Once the child has ended: the rest of its error output passed on, the pipe closed."""
        self._drain()
        if self._read >= 0:
            os.close(self._read)
            self._read = -1

    def _drain(self) -> None:
        """This process's own end of the child's error output closed, and what the child wrote
        read to its end (at most _PATIENCE seconds: a process the child left may hold it)."""
        if self.errors >= 0:
            os.close(self.errors)
            self.errors = -1
        self._thread.join(_PATIENCE)

    def _pass_on(self) -> None:
        try:
            while chunk := os.read(self._read, _TAIL):
                self._tail += chunk
                del self._tail[:-_TAIL]
                try:
                    while chunk:
                        chunk = chunk[os.write(2, chunk):]
                except OSError:
                    pass  # a standard error that takes nothing more loses the child's words, not the run
        except OSError:
            pass  # closed under the thread after _PATIENCE

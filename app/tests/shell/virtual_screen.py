"""Runs a command on a virtual screen of its own (Xvfb) and ends the screen with it.

The server takes the first free display number itself and says which (-displayfd), so
window checks running at once, this suite's or anyone else's on the machine, never start
on the same display, as two `xvfb-run -a` starting together can. Nor does it reset when its
last client leaves (-noreset): a program started right after another one ended would find
no display while it does.

Usage: virtual_screen.py WIDTHxHEIGHT COMMAND [ARG ...]
"""
from __future__ import annotations

import os
import select
import signal
import subprocess
import sys

START_SECONDS = 60


def display_number(fd: int) -> str:
    """The number the server writes once it accepts clients."""
    text = b""
    while not text.endswith(b"\n"):
        if not select.select([fd], [], [], START_SECONDS)[0]:
            raise SystemExit(f"virtual screen: no display within {START_SECONDS} s")
        chunk = os.read(fd, 16)
        if not chunk:
            raise SystemExit("virtual screen: the server ended before it took a display")
        text += chunk
    return text.decode().strip()


def main() -> int:
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    size, command = sys.argv[1], sys.argv[2:]
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{size}x24", "-nolisten", "tcp", "-noreset"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        display = display_number(read_end)
        status = subprocess.call(command, env=dict(os.environ, DISPLAY=f":{display}"))
        if status < 0:
            # Ended by a signal: said so, and told as a shell tells it, 128 + the signal (an
            # exit status of -9 would read 247, and say nothing of a SIGKILL).
            print(f"virtual screen: {command[0]} ended by {signal.Signals(-status).name}", file=sys.stderr)
            return 128 - status
        return status
    finally:
        os.close(read_end)
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())

"""What a check can tell of how its page ended: the steps the page logged (the program's log
holds its console) and, when the page's web process went, what the kernel said of that
process (a fault and where, or the memory killer), where the kernel's log can be read."""
from __future__ import annotations

import re
import subprocess
from pathlib import Path

# The kernel's name of WebKitWebProcess: a command name is cut at 15 characters.
WEB_PROCESS = "WebKitWebProces"


def last_step(log_path: Path) -> str:
    """Where the self-test stood, from the steps it logged."""
    steps = re.findall(r"step (\S+): (started|ended)", log_path.read_text(errors="replace"))
    if not steps:
        return "no step started"
    name, how = steps[-1]
    return f"step {name} {'had not ended' if how == 'started' else 'was the last to end'}"


def kernel_words(since: float) -> str:
    """The kernel's lines on the web process from `since` (seconds since the computer started,
    as time.monotonic counts them) on, in one phrase."""
    try:
        log = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        log = None
    if log is None or log.returncode != 0:
        return "the kernel's log cannot be read here"
    said = [m.group(2) for m in re.finditer(r"^\[\s*(\d+\.\d+)\]\s*(.*)$", log.stdout, re.M)
            if float(m.group(1)) >= since and WEB_PROCESS in m.group(2)]
    return "kernel: " + " / ".join(said) if said else "the kernel said nothing of the web process"


def page_failures(result: dict, log_path: Path, since: float) -> list[str]:
    """The report's failed steps; the end of the page's web process told with where the page
    stood and what the kernel said of it."""
    failed = []
    for name, value in result.items():
        if isinstance(value, dict) and "failed" in value:
            failed.append(f"step {name} failed in the page: {value['failed']}")
            if name == "page":
                failed[-1] += f" ({last_step(log_path)}; {kernel_words(since)})"
    return failed

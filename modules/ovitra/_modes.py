"""The tool's command-line forms: "--check <in...>", "--check-copy <in> <copy>" and
"<in...> <out>". The entry dispatches on them; the watching process, which loads nothing of
the work, reads from them which files a crash concerns."""
from __future__ import annotations

CHECK: str = "--check"
CHECK_COPY: str = "--check-copy"


def inputs_named(args: list[str]) -> list[str]:
    """The user's files the run reads (a copy's check names the file copied)."""
    if args[:1] == [CHECK]:
        return args[1:]
    if args[:1] == [CHECK_COPY]:
        return args[1:2]
    return args[:-1]


def conversion_output(args: list[str]) -> str | None:
    """The output a conversion writes; None for the checks and the usage failures."""
    return args[-1] if len(args) >= 2 and args[0] not in (CHECK, CHECK_COPY) else None

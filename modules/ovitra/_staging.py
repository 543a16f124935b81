"""Where a conversion stages its work: the conversion makes the entry new, the tool's watching
process removes it after a crash, and the program deletes it on cancel."""


def staging_path(out: str) -> str:
    """The staging entry of a conversion into out."""
    return out + ".tmp"

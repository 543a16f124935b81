class BrandelError(ValueError):
    """A refused argument or a failed build step of brandel; the message is Japanese."""

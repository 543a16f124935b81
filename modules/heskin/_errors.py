"""The one exception type of heskin."""


class CopcError(Exception):
    """A fault heskin detects in a COPC file, a layout or a writer call (one Japanese message)."""

"""The one exception type of the generator."""


class SynthCloudError(Exception):
    """A request the generator cannot fulfil (bad size, format, CRS choice or path)."""

class ParamError(ValueError):
    """A parameter value the operation refuses (not finite, not positive, too small)."""

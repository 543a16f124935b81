"""The one exception type of pointstages."""


class StageError(RuntimeError):
    """A fault a stage detects in its options, its input or its file; the message starts with the stage name."""

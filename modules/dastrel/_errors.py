"""The export tool's own refusals; a ValueError, so callers that expect one still catch it."""
import failure_texts


class ExportError(ValueError):
    """An export that cannot go ahead; the message is the user's Japanese text."""


class OverlayOfOtherPoints(ExportError):
    """The overlay's point count is not the input's: it was made for other points. Found where
    the route counts the input, said of the overlay's file by the tool's top level."""

    def __init__(self) -> None:
        super().__init__(failure_texts.OTHER_POINTS)

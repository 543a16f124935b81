"""The export tool's own refusals; a ValueError, so callers that expect one still catch it."""


class ExportError(ValueError):
    """An export that cannot go ahead; the message is the user's Japanese text."""


MSG_OVERLAY_COUNT: str = "オーバーレイの点数が入力と不一致: overlay={} input={}"

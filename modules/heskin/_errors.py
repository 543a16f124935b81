"""The one exception type of heskin, and why a file is no COPC file in the words that the
check of a COPC input and every reading of one's header and records say it."""


class CopcError(Exception):
    """A fault heskin detects in a COPC file, a layout or a writer call (one Japanese message)."""


TOO_SHORT: str = "ファイルが短すぎます"
NOT_LAS: str = "LAS ファイルではありません"
NOT_LAS_14: str = "LAS 1.4 ではありません"
INFO_NOT_FIRST: str = "最初のレコードが copc 情報ではありません"
CUT: str = "ファイルが途中で切れています"


def not_copc(why: str) -> CopcError:
    """The refusal of a file that is no COPC file, saying why."""
    return CopcError(f"COPC ファイルではありません（{why}）")

"""The expression language of `where` and filters.assign: parsed into a tree, evaluated on
whole arrays. No eval: only numbers, dimension names, parentheses and the operators below.

    or:   and ('||' and)*          and: cmp ('&&' cmp)*
    cmp:  sum (('=='|'!='|'<'|'<='|'>'|'>=') sum)?
    sum:  prod (('+'|'-') prod)*   prod: unary (('*'|'/') unary)*
    unary: ('!'|'-') unary | NUMBER | NAME | '(' or ')'
"""
from __future__ import annotations

import operator
import re
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

_TOKEN = re.compile(r"\s*(?:(\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)|([A-Za-z_][A-Za-z0-9_]*)|(\|\||&&|==|!=|<=|>=|[-+*/<>!()]))")
_BINARY: dict[str, Callable[[np.ndarray, np.ndarray], np.ndarray]] = {
    "||": np.logical_or, "&&": np.logical_and,
    "==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge,
    "+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
}
_COMPARISONS = ("==", "!=", "<", "<=", ">", ">=")
_LEVELS: tuple[tuple[str, ...], ...] = (("||",), ("&&",), ("==", "!=", "<", "<=", ">", ">="), ("+", "-"), ("*", "/"))


class ExprError(ValueError):
    """An expression that does not parse, or names a dimension the points lack."""


@dataclass(frozen=True)
class Node:
    op: str  # "num", "dim", "neg", "not" or a binary operator
    value: float | str | None = None
    left: "Node | None" = None
    right: "Node | None" = None

    def dims(self) -> set[str]:
        if self.op == "dim":
            return {str(self.value)}
        return (self.left.dims() if self.left else set()) | (self.right.dims() if self.right else set())


def _tokens(text: str) -> list[tuple[str, str]]:
    out: list[tuple[str, str]] = []
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if m is None or m.end() == pos:
            raise ExprError(f"unexpected text at '{text[pos:].strip()}' in '{text}'")
        num, name, op = m.groups()
        out.append(("num", num) if num else ("name", name) if name else ("op", op))
        pos = m.end()
    return out


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.toks = _tokens(text)
        self.i = 0

    def peek(self) -> tuple[str, str] | None:
        return self.toks[self.i] if self.i < len(self.toks) else None

    def take(self) -> tuple[str, str]:
        tok = self.peek()
        if tok is None:
            raise ExprError(f"expression ends too early: '{self.text}'")
        self.i += 1
        return tok

    def level(self, depth: int) -> Node:
        if depth == len(_LEVELS):
            return self.unary()
        node = self.level(depth + 1)
        while (tok := self.peek()) and tok[0] == "op" and tok[1] in _LEVELS[depth]:
            self.i += 1
            node = Node(tok[1], left=node, right=self.level(depth + 1))
            if depth == 2 and (t := self.peek()) and t[0] == "op" and t[1] in _LEVELS[2]:
                raise ExprError(f"comparisons cannot be chained: '{self.text}'")
        return node

    def unary(self) -> Node:
        kind, text = self.take()
        if kind == "num":
            return Node("num", float(text))
        if kind == "name":
            return Node("dim", text)
        if text == "(":
            node = self.level(0)
            if self.take() != ("op", ")"):
                raise ExprError(f"missing ')' in '{self.text}'")
            return node
        if text in ("-", "!"):
            return Node("neg" if text == "-" else "not", left=self.unary())
        raise ExprError(f"unexpected '{text}' in '{self.text}'")


def parse(text: str) -> Node:
    """The tree of one expression; trailing text is an error."""
    p = _Parser(text)
    node = p.level(0)
    if p.peek() is not None:
        raise ExprError(f"unexpected '{p.peek()[1]}' in '{text}'")
    return node


def evaluate(node: Node, arr: np.ndarray, rows: np.ndarray | None = None) -> np.ndarray:
    """The node's value for every point of `arr` (float64 or bool arrays), or for the points
    `rows` picks (their indices) only."""
    value = _value(node, arr, rows)
    if np.ndim(value) == 0:
        return np.full(len(arr) if rows is None else len(rows), value)
    return value if value.dtype == bool else _float(value)


def _float(value: np.ndarray | np.generic) -> np.ndarray | np.generic:
    return np.asarray(value, dtype=np.float64)


def _value(node: Node, arr: np.ndarray, rows: np.ndarray | None) -> np.ndarray | np.generic:
    """As evaluate, but a constant part is left a float64 scalar and a dimension its own column:
    numpy spreads the one and converts the other element by element where they meet a float64,
    without arrays of their own. Arithmetic, and a comparison of two dimensions, works on float64
    values, so that integer dimensions never wrap."""
    if node.op == "num":
        return np.float64(node.value)
    if node.op == "dim":
        if node.value not in (arr.dtype.names or ()):
            raise ExprError(f"unknown dimension '{node.value}'")
        return arr[node.value] if rows is None else arr[node.value][rows]
    if node.op == "neg":
        return -_float(_value(node.left, arr, rows))
    if node.op == "not":
        return np.logical_not(_value(node.left, arr, rows))
    left, right = _value(node.left, arr, rows), _value(node.right, arr, rows)
    if node.op in ("||", "&&"):
        return _BINARY[node.op](left.astype(bool), right.astype(bool))
    if node.op in _COMPARISONS and np.float64 in (left.dtype, right.dtype):
        return _BINARY[node.op](left, right)  # the other side meets float64: converted as it is read
    left, right = _float(left), _float(right)
    if node.op == "/":
        with np.errstate(divide="ignore", invalid="ignore"):
            return left / right
    return _BINARY[node.op](left, right)


def mask(text: str, arr: np.ndarray) -> np.ndarray:
    """Boolean mask of the points for which the condition holds (non-zero counts as true)."""
    return evaluate(parse(text), arr).astype(bool)


# A dimension range of PDAL: optional '!', name, '[' or '(' , bounds, ']' or ')'.
_RANGE = re.compile(r"^\s*(!?)\s*([A-Za-z_][A-Za-z0-9_]*)\s*([\[(])\s*([^:\])]*)\s*:\s*([^\])]*)\s*([\])])\s*$")


@dataclass(frozen=True)
class DimRange:
    """A parsed range: dimension, bounds (None is open), whether each bound is included, negation."""

    dim: str
    lo: float | None
    hi: float | None
    lo_in: bool
    hi_in: bool
    negate: bool


def parse_range(text: str) -> DimRange:
    """A range such as "Classification[2:2]" ('(' and ')' exclude their bound, an empty bound is open)."""
    m = _RANGE.match(text)
    if m is None:
        raise ExprError(f"invalid range '{text}'")
    neg, name, lo_b, lo, hi, hi_b = m.groups()
    try:
        low = float(lo) if lo.strip() else None
        high = float(hi) if hi.strip() else None
    except ValueError:
        raise ExprError(f"invalid range '{text}'") from None
    return DimRange(name, low, high, lo_b == "[", hi_b == "]", neg == "!")


def range_mask(r: DimRange, arr: np.ndarray) -> np.ndarray:
    """Mask of the points whose dimension lies in the range."""
    if r.dim not in (arr.dtype.names or ()):
        raise ExprError(f"unknown dimension '{r.dim}'")
    v = np.asarray(arr[r.dim], dtype=np.float64)
    out = np.ones(len(arr), dtype=bool)
    if r.lo is not None:
        out &= v >= r.lo if r.lo_in else v > r.lo
    if r.hi is not None:
        out &= v <= r.hi if r.hi_in else v < r.hi
    return ~out if r.negate else out


def store(arr: np.ndarray, name: str, values: np.ndarray, where: np.ndarray | None) -> None:
    """Write float `values` into dimension `name` of `arr`, rounded and clamped for integer types:
    for every point, or, with `where` (a mask, or the indices `values` were taken at), for those
    points only."""
    t = arr.dtype[name]
    v = np.asarray(values, dtype=np.float64)
    if where is not None and where.dtype == bool:
        v = v[where]
    if np.issubdtype(t, np.integer):
        info = np.iinfo(t)
        v = np.clip(np.rint(v), info.min, info.max)
    if where is None:
        arr[name] = v.astype(t)
    else:
        col = arr[name]
        col[where] = v.astype(t)

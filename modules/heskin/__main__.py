"""python -m heskin FILE: a short human summary of a COPC file."""
from __future__ import annotations

import struct
import sys

from ._errors import CopcError
from ._layout import read_layout

USAGE: str = "usage: python -m heskin FILE.copc.laz"


def summary(path: str) -> str:
    layout = read_layout(path)
    bounds = struct.unpack_from("<6d", layout["header_bytes"], 179)
    node_points = sum(n["count"] for n in layout["nodes"])
    return "\n".join(
        [
            f"file        {path}",
            f"points      {layout['n_points']} (nodes hold {node_points})",
            f"format      {layout['pdrf']}, {layout['point_len']} bytes per point",
            f"scales      {' '.join(repr(s) for s in layout['scales'])}",
            f"offsets     {' '.join(repr(o) for o in layout['offsets'])}",
            f"min x y z   {bounds[1]!r} {bounds[3]!r} {bounds[5]!r}",
            f"max x y z   {bounds[0]!r} {bounds[2]!r} {bounds[4]!r}",
            f"nodes       {len(layout['nodes'])}",
            f"empty nodes {len(layout['empty_nodes'])}",
            "vlrs        " + ", ".join(f"{v['user_id']}/{v['record_id']}" for v in layout["vlrs"]),
        ]
    )


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        print(summary(argv[0]))
    except CopcError as e:
        print(f"heskin: {e}", file=sys.stderr)
        return 1
    except Exception as e:  # a human tool: say what failed, no traceback
        print(f"heskin: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The edit-log cases shared by every edit engine, and their export as edit_vectors.json.

Most cases use an orthographic camera (identity view and projection, 200 x 200
viewport), under which a point (x, y, z) lands on screen at (100 (x + 1),
100 (1 - y)) with depth -z, so every expected class can be read off by hand. The
"camera-*" cases use perspective cameras with rotation and translation and take
their expected classes from the array replay: they pin the arithmetic order for
the other engines.

Run this file to rewrite edit_vectors.json after changing a case.
"""

import json
import sys
from pathlib import Path
from typing import Any

import numpy as np

VECTORS_PATH = Path(__file__).with_name("edit_vectors.json")

FORMAT = (
    "Edit-log test vectors. 'cases' is a list; each case has: 'name'; 'origin' [ox, oy, oz]; "
    "'points' with equal-length lists 'x', 'y', 'z' (file coordinates, float64), 'intensity' "
    "(float64), 'class' (0-255) and, only when the groups hold 'seg' operations, 'seg' (piece "
    "number per point); 'groups', the edit log exactly as recorded (EditGroup objects with "
    "'targetClass' and 'ops'); 'expected', the class of every point after replaying all groups "
    "in order on float64 coordinates. Every engine (array replay, compiled kernel, page) must "
    "give exactly 'expected'. Numbers are written in shortest round-trip form, so they read back as the same binary64 "
    "values; 'camera-*' cases take their expected classes from the reference array replay."
)

IDENTITY = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
# Perspective with the camera at the origin looking down -z: cx = x, cy = y, cw = -z (the depth).
PERSPECTIVE = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0]
SIZE = 200.0
# Screen square [50, 150] x [50, 150]: x and y in [-0.5, 0.5] under the orthographic camera.
SQUARE = [[50.0, 50.0], [150.0, 50.0], [150.0, 150.0], [50.0, 150.0]]
# Screen strip x in [110, 200]: x in [0.1, 1].
RIGHT_STRIP = [[110.0, 0.0], [200.0, 0.0], [200.0, 200.0], [110.0, 200.0]]


def lasso(op: str = "add", polygon: list[list[float]] = SQUARE, **extra: Any) -> dict[str, Any]:
    return {"op": op, "view": IDENTITY, "proj": IDENTITY, "width": SIZE, "height": SIZE, "polygon": polygon, **extra}


def points(*rows: tuple, seg: list[int] | None = None) -> dict[str, Any]:
    """Rows of (x, y, z, intensity, class)."""
    cols = list(zip(*rows))
    out: dict[str, Any] = {
        "x": [float(v) for v in cols[0]],
        "y": [float(v) for v in cols[1]],
        "z": [float(v) for v in cols[2]],
        "intensity": [float(v) for v in cols[3]],
        "class": [int(v) for v in cols[4]],
    }
    if seg is not None:
        out["seg"] = seg
    return out


def case(name: str, pts: dict[str, Any], groups: list[dict[str, Any]], expected: list[int], origin: list[float] | None = None) -> dict[str, Any]:
    return {"name": name, "origin": origin or [0.0, 0.0, 0.0], "points": pts, "groups": groups, "expected": expected}


# Inside the square (classes 0 and 2), outside it (0 and 2), and a far corner.
GRID = points(
    (0.0, 0.0, -1.0, 100, 0),
    (0.25, -0.25, -1.0, 200, 2),
    (0.75, 0.0, -1.0, 300, 0),
    (-0.75, 0.75, -1.0, 400, 2),
    (0.9, 0.9, -1.0, 500, 1),
)


# A selection as the page records it when classes are hidden or locked, or the clip box
# changes, after the lasso: kept to what can still be seen and selected. Class 1 in the
# lasso and the first box, outside the moved one; class 1 in the lasso and both boxes;
# class 1 in the moved box only; class 2 in the lasso and both boxes; a deleted point
# (hidden) in the lasso.
SCOPED = points(
    (-0.25, 0.0, 0.0, 0, 1),
    (0.25, 0.0, 0.0, 0, 1),
    (0.75, 0.0, 0.0, 0, 1),
    (0.25, 0.25, 0.0, 0, 2),
    (0.0, -0.25, 0.0, 0, 64),
)
HIDDEN = [64, 65]
# The unit box moved half its side along x.
MOVED_BOX = IDENTITY[:12] + [-0.5, 0.0, 0.0, 1.0]


def scoped_cases() -> list[dict[str, Any]]:
    within_moved = {"op": "invert", "excludeClasses": HIDDEN, "clip": MOVED_BOX}
    return [
        case("selection-leaves-out-a-class-hidden-after-it", SCOPED,
             [{"targetClass": 9, "ops": [lasso(excludeClasses=[2, *HIDDEN])]}], [9, 9, 1, 2, 64]),
        case("selection-leaves-out-a-class-locked-after-it", SCOPED,
             [{"targetClass": 9, "ops": [lasso(excludeClasses=[1, *HIDDEN])]}], [1, 1, 1, 9, 64]),
        case("selection-gets-back-a-class-shown-again", SCOPED,
             [{"targetClass": 9, "ops": [lasso(excludeClasses=HIDDEN)]}], [9, 9, 1, 9, 64]),
        case("selection-kept-to-a-box-switched-on-after-it", SCOPED,
             [{"targetClass": 9, "ops": [lasso(excludeClasses=HIDDEN, clip=MOVED_BOX)]}], [1, 9, 1, 9, 64]),
        # A lasso kept to the first box, then two inverts within the moved one: what the
        # lasso selected inside the moved box.
        case("selection-kept-to-a-box-moved-after-it", SCOPED,
             [{"targetClass": 9, "ops": [lasso(excludeClasses=HIDDEN, clip=IDENTITY), within_moved, within_moved]}], [1, 9, 1, 9, 64]),
    ]


def hand_cases() -> list[dict[str, Any]]:
    return [
        # Groups and targets.
        case("empty-log", GRID, [], [0, 2, 0, 2, 1]),
        case("group-without-ops-changes-nothing", GRID, [{"targetClass": 5, "ops": []}], [0, 2, 0, 2, 1]),
        case("absent-target-deletes", GRID, [{"ops": [lasso()]}], [64, 64, 0, 2, 1]),
        case("target-as-text", GRID, [{"targetClass": "7", "ops": [lasso()]}], [7, 7, 0, 2, 1]),
        case("target-fraction-truncated", GRID, [{"targetClass": 2.9, "ops": [lasso()]}], [2, 2, 0, 2, 1]),
        # The kinds, one operation each.
        case("add-lasso", GRID, [{"targetClass": 9, "ops": [lasso()]}], [9, 9, 0, 2, 1]),
        case("add-excludes-class", GRID, [{"targetClass": 9, "ops": [lasso(excludeClasses=[2])]}], [9, 2, 0, 2, 1]),
        case("unknown-kind-adds", GRID, [{"targetClass": 9, "ops": [lasso("paint")]}], [9, 9, 0, 2, 1]),
        case("absent-kind-adds", GRID, [{"targetClass": 9, "ops": [{k: v for k, v in lasso().items() if k != "op"}]}], [9, 9, 0, 2, 1]),
        case("sub-first-selects-nothing", GRID, [{"targetClass": 9, "ops": [lasso("sub")]}], [0, 2, 0, 2, 1]),
        case("invert-first-selects-eligible", GRID, [{"targetClass": 9, "ops": [{"op": "invert", "excludeClasses": [2]}]}], [9, 2, 9, 2, 9]),
        case("all-selects-every-point", GRID, [{"targetClass": 9, "ops": [{"op": "all"}]}], [9, 9, 9, 9, 9]),
        case("all-excludes-class", GRID, [{"targetClass": 9, "ops": [{"op": "all", "excludeClasses": [2]}]}], [9, 2, 9, 2, 9]),
        case("exclude-ignores-out-of-range-codes", GRID, [{"targetClass": 9, "ops": [{"op": "all", "excludeClasses": [2, 300, -1]}]}], [9, 2, 9, 2, 9]),
        case("exclude-empty-list", GRID, [{"targetClass": 9, "ops": [{"op": "all", "excludeClasses": []}]}], [9, 9, 9, 9, 9]),
        # Operations combined within a group.
        case("add-then-sub", GRID, [{"targetClass": 9, "ops": [lasso(), lasso("sub", RIGHT_STRIP)]}], [9, 2, 0, 2, 1]),
        case("add-then-invert", GRID, [{"targetClass": 9, "ops": [lasso(), {"op": "invert"}]}], [0, 2, 9, 9, 9]),
        case("add-then-all-excluding", GRID, [{"targetClass": 9, "ops": [lasso(), {"op": "all", "excludeClasses": [2]}]}], [9, 2, 9, 2, 9]),
        case("add-two-lassos", GRID, [{"targetClass": 9, "ops": [lasso(polygon=[[0.0, 0.0], [40.0, 0.0], [40.0, 40.0], [0.0, 40.0]]), lasso()]}], [9, 9, 0, 9, 1]),
        case(
            "group-tests-classes-as-it-began",
            GRID,
            [{"targetClass": 2, "ops": [{"op": "all"}, lasso("sub", excludeClasses=[2])]}],
            [0, 2, 2, 2, 2],
        ),
        case(
            # What the page records while classes 64 and 65 are hidden: a lasso over deleted
            # and duplicate points leaves them as they are.
            "later-lasso-leaves-hidden-classes",
            points((0.0, 0.0, -1.0, 0, 0), (0.25, -0.25, -1.0, 0, 0), (0.75, 0.0, -1.0, 0, 0), (-0.25, 0.25, -1.0, 0, 65)),
            [
                {"ops": [lasso(polygon=[[90.0, 90.0], [110.0, 90.0], [110.0, 110.0], [90.0, 110.0]], excludeClasses=[64, 65])]},
                {"targetClass": 6, "ops": [lasso(excludeClasses=[64, 65])]},
            ],
            [64, 6, 0, 65],
        ),
        case(
            "later-group-sees-earlier-class",
            GRID,
            [{"targetClass": 7, "ops": [lasso()]}, {"ops": [{"op": "all", "excludeClasses": [7]}]}],
            [7, 7, 64, 64, 64],
        ),
        # Inclusive bounds and the polygon edges: the left and top edges are in, right and bottom out.
        case(
            "polygon-edges",
            points((-0.5, 0.0, -1.0, 0, 0), (0.5, 0.0, -1.0, 0, 0), (0.0, 0.5, -1.0, 0, 0), (0.0, -0.5, -1.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso()]}],
            [9, 0, 9, 0],
        ),
        case(
            "depth-band-inclusive",
            points((0.0, 0.0, -0.5, 0, 0), (0.0, 0.0, -1.0, 0, 0), (0.0, 0.0, -2.0, 0, 0), (0.0, 0.0, -3.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso(bandNear=1.0, bandFar=2.0)]}],
            [0, 9, 9, 0],
        ),
        case(
            "near-null-is-no-bound",
            points((0.0, 0.0, -0.5, 0, 0), (0.0, 0.0, -3.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso(bandNear=None, bandFar=2.0)]}],
            [9, 0],
        ),
        case(
            "near-zero-is-a-bound",
            points((0.0, 0.0, 0.5, 0, 0), (0.0, 0.0, 0.0, 0, 0), (0.0, 0.0, -0.5, 0, 0)),
            [{"targetClass": 9, "ops": [lasso(bandNear=0)]}],
            [0, 9, 9],
        ),
        case(
            "intensity-range-inclusive",
            points((0.0, 0.0, -1.0, 99, 0), (0.0, 0.0, -1.0, 100, 0), (0.0, 0.0, -1.0, 200, 0), (0.0, 0.0, -1.0, 201, 0)),
            [{"targetClass": 9, "ops": [lasso(intMin=100, intMax=200)]}],
            [0, 9, 9, 0],
        ),
        case(
            "clip-box-faces-inside",
            points((0.5, 0.0, 0.0, 0, 0), (0.0, -0.5, 0.5, 0, 0), (0.5000001, 0.0, 0.0, 0, 0), (0.0, 0.0, -0.75, 0, 0)),
            [{"targetClass": 9, "ops": [{"op": "all", "clip": IDENTITY}]}],
            [9, 9, 0, 0],
        ),
        case(
            "clip-box-on-a-lasso",
            points((0.25, 0.25, -0.25, 0, 0), (0.25, 0.25, -1.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso(clip=IDENTITY)]}],
            [9, 0],
        ),
        case(
            "clip-null-is-no-box",
            points((0.25, 0.25, -1.0, 0, 0),),
            [{"targetClass": 9, "ops": [{"op": "all", "clip": None}]}],
            [9],
        ),
        # The camera: points on or behind the eye plane never match; off-screen points can.
        case(
            "perspective-rejects-eye-plane-and-behind",
            points((0.0, 0.0, -1.0, 0, 0), (0.0, 0.0, 0.0, 0, 0), (0.0, 0.0, 1.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso(polygon=[[-1e9, -1e9], [1e9, -1e9], [1e9, 1e9], [-1e9, 1e9]], proj=PERSPECTIVE)]}],
            [9, 0, 0],
        ),
        case(
            "orthographic-keeps-every-depth",
            points((0.0, 0.0, 5.0, 0, 0), (0.0, 0.0, 0.0, 0, 0), (0.0, 0.0, -5.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso()]}],
            [9, 9, 9],
        ),
        case(
            "off-screen-point-inside-polygon",
            points((3.0, 0.0, -1.0, 0, 0), (5.0, 0.0, -1.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso(polygon=[[300.0, 0.0], [500.0, 0.0], [500.0, 200.0], [300.0, 200.0]])]}],
            [9, 0],
        ),
        case("one-vertex-polygon", GRID, [{"targetClass": 9, "ops": [lasso(polygon=[[100.0, 100.0]])]}], [0, 2, 0, 2, 1]),
        case("two-vertex-polygon", GRID, [{"targetClass": 9, "ops": [lasso(polygon=[[0.0, 0.0], [200.0, 200.0]])]}], [0, 2, 0, 2, 1]),
        case(
            "concave-polygon-even-odd",
            points((-0.5, 0.5, -1.0, 0, 0), (0.0, 0.5, -1.0, 0, 0), (0.5, 0.5, -1.0, 0, 0)),
            # A "U": two arms at the top of the screen joined at the bottom.
            [{"targetClass": 9, "ops": [lasso(polygon=[[0.0, 0.0], [80.0, 0.0], [80.0, 120.0], [120.0, 120.0], [120.0, 0.0], [200.0, 0.0], [200.0, 200.0], [0.0, 200.0]])]}],
            [9, 0, 9],
        ),
        case(
            "origin-is-subtracted",
            points((500000.25, 4000000.0, 10.0, 0, 0), (500000.75, 4000000.0, 10.0, 0, 0)),
            [{"targetClass": 9, "ops": [lasso()]}],
            [9, 0],
            origin=[500000.0, 4000000.0, 11.0],
        ),
        # Piece selections.
        case(
            "seg-adds-listed-pieces",
            points((0, 0, 0, 0, 0), (0, 0, 0, 0, 0), (0, 0, 0, 0, 2), (0, 0, 0, 0, 0), seg=[1, 2, 1, 3]),
            [{"targetClass": 9, "ops": [{"op": "seg", "ids": [1, 3], "excludeClasses": [2]}]}],
            [9, 0, 2, 9],
        ),
        case(
            "seg-sub-removes-listed-pieces",
            points((0, 0, 0, 0, 0), (0, 0, 0, 0, 0), (0, 0, 0, 0, 0), seg=[1, 2, 4294967295]),
            [{"targetClass": 9, "ops": [{"op": "all"}, {"op": "seg", "ids": [2, 4294967295], "mode": "sub"}]}],
            [9, 0, 0],
        ),
        case(
            "seg-empty-ids-changes-nothing",
            points((0, 0, 0, 0, 0), (0, 0, 0, 0, 0), seg=[0, 1]),
            [{"targetClass": 9, "ops": [{"op": "seg", "ids": []}]}],
            [0, 0],
        ),
        case(
            "seg-between-lasso-groups",
            points((0.0, 0.0, -1.0, 0, 0), (0.75, 0.0, -1.0, 0, 0), (0.75, 0.75, -1.0, 0, 0), seg=[5, 5, 6]),
            [
                {"targetClass": 3, "ops": [lasso()]},
                {"targetClass": 4, "ops": [{"op": "seg", "ids": [5], "excludeClasses": [3]}]},
                {"targetClass": 8, "ops": [{"op": "all", "excludeClasses": [3, 4]}]},
            ],
            [3, 4, 8],
        ),
    ]


# What each kind of operation does to one point. Rows: kind, whether the point was
# selected before the operation, whether the operation's shape (lasso, or listed
# piece) contains it, whether it is eligible (not excluded), and whether it ends selected.
ELSEWHERE = [[0.0, 0.0], [10.0, 0.0], [10.0, 10.0]]

KIND_TABLE = [
    # kind,        before, shape, eligible, after
    ("add",         False, True,  True,  True),
    ("add",         True,  False, True,  True),
    ("add",         False, False, True,  False),
    ("add",         False, True,  False, False),
    ("add",         True,  True,  False, True),
    ("paint",       False, True,  True,  True),
    ("sub",         True,  True,  True,  False),
    ("sub",         True,  False, True,  True),
    ("sub",         True,  True,  False, True),
    ("sub",         False, True,  True,  False),
    ("invert",      False, False, True,  True),
    ("invert",      True,  False, True,  False),
    ("invert",      True,  False, False, False),
    ("invert",      False, False, False, False),
    ("all",         False, False, True,  True),
    ("all",         True,  False, False, False),
    ("all",         False, False, False, False),
    ("seg",         False, True,  True,  True),
    ("seg",         False, True,  False, False),
    ("seg",         True,  False, True,  True),
    ("seg",         False, False, True,  False),
    ("seg-sub",     True,  True,  True,  False),
    ("seg-sub",     True,  False, True,  True),
    ("seg-sub",     True,  True,  False, True),
    ("seg-sub",     False, True,  True,  False),
]  # fmt: skip


def operation(kind: str, shape: bool, eligible: bool) -> dict[str, Any]:
    excl = {} if eligible else {"excludeClasses": [0]}
    if kind.startswith("seg"):
        op = {"op": "seg", "ids": [1] if shape else [2], **excl}
        return {**op, "mode": "sub"} if kind == "seg-sub" else op
    if kind in ("invert", "all"):
        return {"op": kind, **excl}
    return lasso(kind, **excl) if shape else lasso(kind, polygon=ELSEWHERE, **excl)


def kind_case(kind: str, before: bool, shape: bool, eligible: bool, after: bool) -> dict[str, Any]:
    """One point at the screen centre, class 0, in piece 1."""
    name = f"kind-{kind}-{'sel' if before else 'unsel'}-{'in' if shape else 'out'}-{'elig' if eligible else 'excl'}"
    ops = ([{"op": "all"}] if before else []) + [operation(kind, shape, eligible)]
    return case(name, points((0.0, 0.0, -1.0, 0, 0), seg=[1] if kind.startswith("seg") else None), [{"targetClass": 9, "ops": ops}], [9 if after else 0])


def _look_at(eye: np.ndarray, target: np.ndarray, up: np.ndarray) -> list[float]:
    f = target - eye
    f = f / np.linalg.norm(f)
    s = np.cross(f, up)
    s = s / np.linalg.norm(s)
    u = np.cross(s, f)
    m = np.eye(4)
    m[0, :3], m[1, :3], m[2, :3] = s, u, -f
    m[:3, 3] = -m[:3, :3] @ eye
    return [float(v) for v in m.T.reshape(16)]


def _perspective(fovy_deg: float, aspect: float, near: float, far: float) -> list[float]:
    t = 1.0 / np.tan(np.radians(fovy_deg) / 2.0)
    m = np.zeros((4, 4))
    m[0, 0], m[1, 1] = t / aspect, t
    m[2, 2], m[2, 3] = (far + near) / (near - far), 2.0 * far * near / (near - far)
    m[3, 2] = -1.0
    return [float(v) for v in m.T.reshape(16)]


def camera_cases() -> list[dict[str, Any]]:
    """Perspective cameras over a small random cloud; expected classes from the array replay."""
    from tavrel import _replay_numpy

    rng = np.random.default_rng(20261216)
    out = []
    origin = [321000.0, 4567000.0, 50.0]
    for i in range(3):
        n = 64
        X = origin[0] + rng.uniform(-20, 20, n)
        Y = origin[1] + rng.uniform(-20, 20, n)
        Z = origin[2] + rng.uniform(-5, 5, n)
        inten = rng.integers(0, 65536, n).astype(np.float64)
        C = rng.choice([0, 1, 2, 6], n).astype(np.uint8)
        eye = rng.uniform(-40, 40, 3) + np.array([0.0, 0.0, 60.0])
        view = _look_at(eye, rng.uniform(-3, 3, 3), np.array([0.0, 0.0, 1.0]))
        proj = _perspective(50.0 + 10 * i, 1.5, 0.5, 500.0)
        angles = np.linspace(0, 2 * np.pi, 7 + 4 * i, endpoint=False)
        radius = 120 + 60 * rng.random(len(angles))
        poly = [[float(600 + r * np.cos(a)), float(400 + r * np.sin(a))] for a, r in zip(angles, radius)]
        base = {"view": view, "proj": proj, "width": 1200.0, "height": 800.0}
        small = [[float(600 + 0.5 * r * np.cos(a)), float(400 + 0.5 * r * np.sin(a))] for a, r in zip(angles, radius)]
        mid_depth = float(np.linalg.norm(eye))
        groups = [
            {"targetClass": 2, "ops": [{"op": "add", **base, "polygon": poly, "bandNear": mid_depth, "intMin": 20000.0}]},
            {"targetClass": 7, "ops": [{"op": "add", **base, "polygon": poly, "excludeClasses": [2]}, {"op": "sub", **base, "polygon": small, "bandFar": mid_depth}]},
            {"targetClass": 9, "ops": [{"op": "invert", "excludeClasses": [7, 2]}]},
        ]
        pts = {
            "x": X.tolist(), "y": Y.tolist(), "z": Z.tolist(),
            "intensity": inten.tolist(), "class": C.tolist(),
        }  # fmt: skip
        _replay_numpy(X, Y, Z, inten, C, origin, groups, None)
        out.append(case(f"camera-{i}", pts, groups, C.tolist(), origin=origin))
    return out


def all_cases() -> list[dict[str, Any]]:
    return hand_cases() + scoped_cases() + [kind_case(*row) for row in KIND_TABLE] + camera_cases()


def vectors_text() -> str:
    """One case per line, so a changed case shows as one changed line."""
    cases = ",\n".join("  " + json.dumps(c, ensure_ascii=False) for c in all_cases())
    return "{\n \"format\": " + json.dumps(FORMAT, ensure_ascii=False) + ",\n \"cases\": [\n" + cases + "\n ]\n}\n"


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
    VECTORS_PATH.write_text(vectors_text(), encoding="utf-8")
    print(f"wrote {len(all_cases())} cases to {VECTORS_PATH.name}")

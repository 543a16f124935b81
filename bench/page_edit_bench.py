"""The page's edits on the points it holds at the default budget, beside tavrel on the same points.

Generates N points (default 3.2 million, the page's default point budget) as int32
records over a 1 km square with scale 0.001 (runs of 65536 points in one grid cell, as
nodes), a perspective camera looking down on
them, one 10-vertex lasso and a 200-operation edit log (20 groups of 10 lassos with
depth bands, intensity ranges, clip boxes and excluded classes). Times, best of
--repeat:

- page lasso: one lasso's selection over every point (`EditSession.selectionMask`), and
  node by node, as the page selects;
- page replay: the 200-operation log onto base classes (`EditSession.replayOnto`), over
  all points at once and node by node (each lasso left out where a node's box misses it),
  on one thread (the page spreads the nodes over its decoder workers);
- page undo: the last group taken back from what it changed (`EditSession.undoOnto`);
- tavrel replay: the same log through `tavrel.apply_groups` on float64 coordinates,
  the reference, measured in the same run.

The page's modules run in node (V8); the window's engine differs, so the ratio, not
the seconds, is the figure to read. The two replays must give identical classes.

Usage: .venv/bin/python3 bench/page_edit_bench.py [--points N] [--repeat R]
"""
from __future__ import annotations

import argparse
import json
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "modules"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import tavrel  # noqa: E402
from measure import best_seconds  # noqa: E402

SCALE = [0.001, 0.001, 0.001]
OFFSET = [500000.0, 4000000.0, 0.0]
ORIGIN = [500500.0, 4000500.0, 50.0]
W, H = 1400, 900
NODE = 65536


def column_major(m: np.ndarray) -> list[float]:
    return [float(v) for v in m.T.reshape(-1)]


def camera() -> dict:
    """A camera 1.5 km above the square's centre, looking down, 60 degrees high."""
    eye = np.array([0.0, -200.0, 1500.0])
    f = -eye / np.linalg.norm(eye)
    up = np.array([0.0, 0.0, 1.0])
    s = np.cross(f, up)
    s /= np.linalg.norm(s)
    u = np.cross(s, f)
    view = np.eye(4)
    view[0, :3], view[1, :3], view[2, :3] = s, u, -f
    view[:3, 3] = -view[:3, :3] @ eye
    near, far, t = 1.0, 5000.0, 1 / math.tan(math.radians(30))
    proj = np.zeros((4, 4))
    proj[0, 0], proj[1, 1] = t * H / W, t
    proj[2, 2], proj[2, 3] = (far + near) / (near - far), 2 * far * near / (near - far)
    proj[3, 2] = -1.0
    return {"view": column_major(view), "proj": column_major(proj), "width": W, "height": H}


def polygon(rng: np.random.Generator, cx: float, cy: float, r: float) -> list[list[float]]:
    a = np.sort(rng.uniform(0, 2 * math.pi, 10))
    rr = r * rng.uniform(0.6, 1.0, 10)
    return [[float(cx + rr[i] * math.cos(a[i])), float(cy + rr[i] * math.sin(a[i]))] for i in range(10)]


def edit_log(rng: np.random.Generator, cam: dict) -> list[dict]:
    groups = []
    for g in range(20):
        ops = []
        for k in range(10):
            op = {"op": "sub" if k % 4 == 3 else "add", **cam,
                  "polygon": polygon(rng, rng.uniform(200, W - 200), rng.uniform(150, H - 150), rng.uniform(60, 250))}
            if k % 3 == 0:
                op["bandNear"], op["bandFar"] = 1400.0, 1600.0
            if k % 5 == 1:
                op["intMin"], op["intMax"] = 100, 40000
            if k % 7 == 2:
                op["clip"] = column_major(np.diag([1 / 600, 1 / 600, 1 / 200, 1.0]))
            if k % 2 == 0:
                op["excludeClasses"] = [int(g % 5), 7]
            ops.append(op)
        groups.append({"targetClass": int(1 + g % 9), "ops": ops})
    return groups


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=3_200_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    n = args.points
    # As a COPC lays its points out: each run of NODE points fills one cell of a grid.
    raw = np.empty((n, 3), dtype=np.int32)
    cells = -(-n // NODE)
    side = math.ceil(math.sqrt(cells))
    cell = np.arange(n) // NODE
    size = 1_000_000 // side
    raw[:, 0] = (cell % side) * size + rng.integers(0, size, n)
    raw[:, 1] = (cell // side) * size + rng.integers(0, size, n)
    raw[:, 2] = rng.integers(0, 100_000, n)
    intensity = rng.integers(0, 65536, n).astype(np.uint16)
    classes = rng.integers(0, 6, n).astype(np.uint8)
    cam = camera()
    groups = edit_log(rng, cam)
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        raw.tofile(d / "raw.bin")
        intensity.tofile(d / "intensity.bin")
        classes.tofile(d / "classes.bin")
        meta = {"scale": SCALE, "offset": OFFSET, "origin": ORIGIN, "camera": cam, "node": NODE,
                "lasso": polygon(rng, W / 2, H / 2, 300), "groups": groups}
        (d / "meta.json").write_text(json.dumps(meta), encoding="utf-8")
        out = subprocess.run(["node", str(ROOT / "bench" / "page_edit.mjs"), str(d), str(args.repeat)],
                             check=True, capture_output=True, text=True)
        page = json.loads(out.stdout.strip().splitlines()[-1])
        page_classes = np.fromfile(d / "page_classes.bin", dtype=np.uint8)
    X, Y, Z = (raw[:, k].astype(np.float64) * SCALE[k] + OFFSET[k] for k in range(3))
    I = intensity.astype(np.float64)
    C = classes.copy()
    ref = best_seconds(lambda: tavrel.apply_groups(X, Y, Z, I, C, ORIGIN, groups), args.repeat,
                       before=lambda: C.__setitem__(slice(None), classes))
    same = bool(np.array_equal(C, page_classes))
    mp = n / 1e6
    print(f"points {n:,}, log of {sum(len(g['ops']) for g in groups)} operations in {len(groups)} groups")
    print(f"page lasso (one selection)      {page['lassoSeconds'] * 1000:9.1f} ms  {mp / page['lassoSeconds']:8.1f} Mpts/s")
    print(f"page lasso node by node         {page['lassoNodesSeconds'] * 1000:9.1f} ms  ({page['nodesReached']} of {page['nodes']} nodes hold selected points)")
    print(f"page replay (200 operations)    {page['replaySeconds'] * 1000:9.1f} ms")
    print(f"tavrel replay (same log)        {ref * 1000:9.1f} ms  (reference)")
    print(f"page replay node by node        {page['replayNodesSeconds'] * 1000:9.1f} ms  (same classes: {page['nodesRight']})")
    print(f"page replay / tavrel            {page['replaySeconds'] / ref:9.2f} x")
    print(f"page replay node by node / tavrel {page['replayNodesSeconds'] / ref:9.2f} x")
    print(f"page undo of the last group     {page['undoSeconds'] * 1000:9.1f} ms  (restores the classes: {page['undoRight']})")
    print(f"classes identical               {same}")
    return 0 if same and page["undoRight"] and page["nodesRight"] else 1


if __name__ == "__main__":
    sys.exit(main())

"""Ground quality of filters.smrf and filters.csf on generated terrain with truth.

Generates synthcloud scenes (cached in bench/out/; the generator writes each point's true kind)
and runs each preset of the processing tab's ground methods through the stage layer the way the
processing tool does (return numbers of 0 set to 1; with the low-point option, filters.elm marks
class 100 and the ground filter ignores it; for CSF every other point is set to class 1 first),
then scores the points classed 2 against the true ground, over the whole scene and per kind of
40 m scene cell: flat open ground, sloped open ground (plane slope above SLOPED), urban (cells
with a building) and forest (cells with trees).

Figures per preset and region: total error (wrong / all), type I (ground rejected / ground),
type II (other accepted / other) and Cohen's kappa, all in percent. Published figures to stand
beside: SMRF mean total error 2.97 % and kappa 85-90 % on the ISPRS filter test; CSF mean total
error 4.58 %.

Usage: .venv/bin/python3 bench/ground_quality.py [--points N] [--seeds 1 2]
"""
from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import laspy
import numpy as np

from measure import ensure_synth, out_folder

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
sys.path.insert(0, str(ROOT / "modules"))
sys.path.insert(0, str(ROOT / "tools"))

from pointstages import Filter, Pipeline  # noqa: E402
from synthcloud import truth  # noqa: E402
from synthcloud.scene import CELL  # noqa: E402

# The presets of the processing tab's ground methods (the page's script fills its fields with
# them): options of filters.smrf and of filters.csf.
SMRF_PRESETS: dict[str, dict[str, float]] = {
    "standard": {"cell": 1.0, "slope": 0.15, "window": 18.0, "threshold": 0.5},
    "flat": {"cell": 1.0, "slope": 0.10, "window": 18.0, "threshold": 0.3},
    "slope": {"cell": 1.0, "slope": 0.35, "window": 12.0, "threshold": 0.6},
    "forest": {"cell": 1.0, "slope": 0.20, "window": 12.0, "threshold": 0.45},
    "urban": {"cell": 1.0, "slope": 0.10, "window": 30.0, "threshold": 0.5},
}
CSF_PRESETS: dict[str, dict[str, float]] = {
    "grass": {"resolution": 0.5, "rigidness": 3, "threshold": 0.2, "hdiff": 0.3},
    "standard": {"resolution": 1.0, "rigidness": 2, "threshold": 0.5, "hdiff": 0.3},
    "forest": {"resolution": 1.0, "rigidness": 2, "threshold": 0.5, "hdiff": 0.5},
    "slope": {"resolution": 1.0, "rigidness": 1, "threshold": 0.5, "hdiff": 0.5},
}
ELM_MARK = 100  # class filters.elm gives the low points the ground filter then ignores
SLOPED = 0.10  # rise over run of a scene cell's ground plane above which it counts as sloped
REGIONS = ("all", "flat", "sloped", "urban", "forest")


def load(path: Path) -> tuple[np.ndarray, np.ndarray, dict]:
    las = laspy.read(path)
    arr = np.zeros(len(las.points), dtype=[("X", "f8"), ("Y", "f8"), ("Z", "f8"), ("Classification", "u1"),
                                           ("ReturnNumber", "u1"), ("NumberOfReturns", "u1")])
    arr["X"], arr["Y"], arr["Z"] = las.x, las.y, las.z
    arr["Classification"] = las.classification
    arr["ReturnNumber"], arr["NumberOfReturns"] = las.return_number, las.number_of_returns
    npy, summary = truth.truth_paths(path)
    return arr, np.load(npy)["kind"], json.loads(summary.read_text(encoding="utf-8"))


def regions(arr: np.ndarray, kind: np.ndarray, summary: dict) -> dict[str, np.ndarray]:
    """Point masks of each region: the kind of the 40 m scene cell a point lies in."""
    ox, oy = summary["origin"]
    n = int(round(summary["scene_side"] / CELL))
    col = np.clip(((arr["X"] - ox) // CELL).astype(np.int64), 0, n - 1)
    row = np.clip(((arr["Y"] - oy) // CELL).astype(np.int64), 0, n - 1)
    cell = row * n + col
    has = lambda kinds: np.bincount(cell[np.isin(kind, kinds)], minlength=n * n) > 0  # noqa: E731
    urban = has([truth.BUILDING])
    forest = has([truth.TRUNK, truth.CROWN]) & ~urban
    # Plane z = a x + b y + c through each cell's true ground, by least squares on sums.
    g = kind == truth.GROUND
    x, y, z, c = arr["X"][g] - ox, arr["Y"][g] - oy, arr["Z"][g], cell[g]
    s = {k: np.bincount(c, weights=v, minlength=n * n) for k, v in
         {"1": np.ones_like(x), "x": x, "y": y, "z": z, "xx": x * x, "yy": y * y, "xy": x * y, "xz": x * z,
          "yz": y * z}.items()}
    m = np.stack([np.stack([s["xx"], s["xy"], s["x"]], -1), np.stack([s["xy"], s["yy"], s["y"]], -1),
                  np.stack([s["x"], s["y"], s["1"]], -1)], -2)
    rhs = np.stack([s["xz"], s["yz"], s["z"]], -1)
    ok = s["1"] >= 3
    plane = np.zeros((n * n, 3))
    plane[ok] = np.linalg.solve(m[ok] + np.eye(3) * 1e-9, rhs[ok][..., None])[..., 0]
    sloped = np.hypot(plane[:, 0], plane[:, 1]) > SLOPED
    open_ = ~urban & ~forest
    by_cell = {"flat": open_ & ~sloped, "sloped": open_ & sloped, "urban": urban, "forest": forest}
    out = {"all": np.ones(len(arr), dtype=bool)}
    out.update({name: mask[cell] for name, mask in by_cell.items()})
    return out


def scores(predicted: np.ndarray, actual: np.ndarray) -> dict[str, float]:
    a = np.count_nonzero(predicted & actual)
    b = np.count_nonzero(~predicted & actual)  # ground rejected
    c = np.count_nonzero(predicted & ~actual)  # other accepted
    d = np.count_nonzero(~predicted & ~actual)
    n = a + b + c + d
    po = (a + d) / n
    pe = ((a + b) * (a + c) + (c + d) * (b + d)) / n**2
    return {"total": 100 * (b + c) / n, "type1": 100 * b / max(a + b, 1), "type2": 100 * c / max(c + d, 1),
            "kappa": 100 * (po - pe) / (1 - pe) if pe < 1 else 100.0, "points": n}


def classify(arr: np.ndarray, method: str, options: dict, elm: bool) -> np.ndarray:
    stages = [Filter.assign(assignment=["ReturnNumber[0:0]=1", "NumberOfReturns[0:0]=1"])]
    ignore = {}
    if elm:
        stages.append(Filter.elm(**{"class": ELM_MARK}))
        ignore = {"ignore": f"Classification[{ELM_MARK}:{ELM_MARK}]"}
    if method == "csf":
        where = {"where": f"Classification != {ELM_MARK}"} if elm else {}
        stages += [Filter.assign(value=["Classification = 1"], **where), Filter.csf(**options, **ignore)]
    else:
        stages += [Filter.smrf(**options, **ignore)]
    p = Pipeline(arrays=[arr.copy()])
    for s in stages:
        p = p | s
    p.execute()
    return p.arrays[0]["Classification"] == 2


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=2_000_000)
    ap.add_argument("--seeds", type=int, nargs="+", default=[1, 2])
    args = ap.parse_args()
    rows = []
    for seed in args.seeds:
        path = ensure_synth(OUT / f"ground_quality_{args.points}_s{seed}.laz", args.points, 7, seed)
        arr, kind, summary = load(path)
        masks = regions(arr, kind, summary)
        actual = kind == truth.GROUND
        for method, presets in (("smrf", SMRF_PRESETS), ("csf", CSF_PRESETS)):
            for name, options in presets.items():
                for elm in (False, True):
                    start = time.perf_counter()
                    predicted = classify(arr, method, options, elm)
                    seconds = time.perf_counter() - start
                    for region, mask in masks.items():
                        if mask.any():
                            rows.append({"seed": seed, "method": method + ("+elm" if elm else ""), "preset": name,
                                         "region": region, "seconds": round(seconds, 2),
                                         **scores(predicted[mask], actual[mask])})
    print(f"{'method':9}{'preset':10}{'region':8}{'total %':>9}{'type I %':>10}{'type II %':>11}{'kappa %':>9}"
          f"{'points':>10}")
    for method in ("smrf", "smrf+elm", "csf", "csf+elm"):
        for name in (CSF_PRESETS if method.startswith("csf") else SMRF_PRESETS):
            for region in REGIONS:
                sel = [r for r in rows if r["method"] == method and r["preset"] == name and r["region"] == region]
                if not sel:
                    continue
                mean = {k: float(np.mean([r[k] for r in sel])) for k in ("total", "type1", "type2", "kappa")}
                pts = sum(r["points"] for r in sel)
                print(f"{method:9}{name:10}{region:8}{mean['total']:9.2f}{mean['type1']:10.2f}{mean['type2']:11.2f}"
                      f"{mean['kappa']:9.2f}{pts:10d}")
    (OUT / "ground_quality.json").write_text(json.dumps(rows, indent=1, default=int), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Drives the panels in the real window (run under Xvfb by CTest): the ground presets and
the noise fields show the values the runs take; an import the check warns about (an
unknown attribute, points of classes 64 and 65) asks before the save dialog; a survey
with outliers far above its terrain and no colour opens coloured by height over a usable
range, and says so when RGB is chosen; the colouring and the noise data kind are kept
with the project; at 1280×720 the left panel's scrollbar lies beside its content and the
class rows stay in view; Ctrl+A selects no page text; the batch dialog shows why a file
was refused and what the check warned of, asking nothing between the files; on airborne
scan lines the noise hint tells the share of the points the run marks.
Keeps report.json and the named snapshots in --out.

Usage: panel_check.py --program PATH --out DIR
"""
from __future__ import annotations

import re
import sys
import tempfile
from pathlib import Path

import numpy as np

from page_run import Faults, check_main, command, page_env, run_page, start_run
from window_check import REPO, read_png, sample_data

BATCH_INPUTS = ("las/simple.laz", "las/autzen_trim.laz", "las/extrabytes.las")
TERRAIN = (100.0, 120.0)   # metres, the survey's ground
OUTLIERS = (500.0, 550.0)  # a few points far above it
INTENSITY = (1000, 3000)   # and a few saturated ones at 65,000
SURVEY_CLASSES = [1, 2, 3, 4, 5, 6, 7, 9, 17]
# What the user must see in the fields: two presets and a noise data kind and strength.
SMRF_STANDARD = {"smrf_window": 18, "smrf_slope": 0.15, "smrf_threshold": 0.5, "smrf_cell": 1}
SMRF_URBAN = {"smrf_window": 33, "smrf_slope": 0.15, "smrf_threshold": 0.5, "smrf_cell": 1}
CSF_GRASS = {"csf_resolution": 0.5, "csf_rigidness": 3, "csf_threshold": 0.15, "csf_hdiff": 0.3}
CSF_FOREST = {"csf_resolution": 0.8, "csf_rigidness": 2, "csf_threshold": 0.4, "csf_hdiff": 0.5}


def write_survey(path: Path, n: int = 60_000) -> None:
    """Format 6 (no colour): rolling terrain, nine classes, 0.3 % of the points far above
    and 0.3 % with a saturated intensity."""
    import laspy
    rng = np.random.default_rng(1)
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = [0.001] * 3
    header.offsets = [500_000, 4_000_000, 0]
    las = laspy.LasData(header)
    x, y = rng.uniform(0, 300, n), rng.uniform(0, 300, n)
    lo, hi = TERRAIN
    z = (lo + hi) / 2 + (hi - lo) / 4 * (np.sin(x / 40) + np.cos(y / 50))
    high = rng.random(n) < 0.003
    z[high] = rng.uniform(*OUTLIERS, high.sum())
    las.x, las.y, las.z = 500_000 + x, 4_000_000 + y, z
    las.classification = rng.choice(SURVEY_CLASSES, n).astype(np.uint8)
    intensity = rng.integers(*INTENSITY, n)
    intensity[rng.random(n) < 0.003] = 65_000
    las.intensity = intensity
    las.write(path)


def write_reserved(path: Path) -> None:
    """LAS 1.4 whose points carry the user-definable classes 64 and 65, which a project reads
    as deleted and duplicate points."""
    import laspy
    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = [0.01] * 3
    las = laspy.LasData(header)
    n = 1_000
    las.x, las.y, las.z = np.arange(n) * 0.1, np.arange(n) * 0.05, np.zeros(n)
    classes = np.full(n, 2, np.uint8)
    classes[:5], classes[5:8] = 65, 64
    las.classification = classes
    las.write(path)


def airborne_project(cli: Path, env: dict, tmp: Path) -> tuple[Path, float]:
    """An airborne scene of scan lines and trees at about 0.7 points a square metre, all
    unclassified, imported; and the share of its points a noise removal with the airborne
    radius at the middle strength marks (about a third)."""
    sys.path.insert(0, str(REPO / "tools"))
    import synthcloud
    cloud, project = tmp / "airborne.las", tmp / "airborne.pcproj"
    synthcloud.generate(cloud, 42_000, fmt=7, seed=3)
    command(cli, env, "run_import", {"inputs": [str(cloud)], "projectPath": str(project)})
    copc = command(cli, env, "extract_project_copc", {"path": str(project)})
    run = command(cli, env, "run_process", {"input": copc, "op": "denoise", "params": {"radius": 1.5, "min_k": 4},
                                            "origin": [0, 0, 0], "groups": [], "overlayOut": True})
    return project, run["classes"].get("7", 0) / run["points"]


def hue_spread(path: Path) -> float:
    """The share of the drawn pixels in the open part of the view that are not of the most
    common hue (of twelve): near 0 when the terrain is one colour."""
    width, height, bpp, rows = read_png(path)
    image = np.frombuffer(rows, dtype=np.uint8).reshape(height, width, bpp)[60:660, 300:1000, :3].astype(float)
    lit = image[np.abs(image - 26).max(axis=2) > 40]
    if not len(lit):
        return 0.0
    r, g, b = lit.T / 255
    mx, mn = lit.max(axis=1) / 255, lit.min(axis=1) / 255
    chroma = np.maximum(mx - mn, 1e-9)
    hue = np.where(mx == r, ((g - b) / chroma) % 6, np.where(mx == g, (b - r) / chroma + 2, (r - g) / chroma + 4))
    buckets = np.bincount(np.floor(hue * 2).astype(int) % 12, minlength=12)
    return 1 - buckets.max() / buckets.sum()


def figure(text: str) -> float:
    """The number in a range text ("119.14 m", "2986"), NaN when there is none."""
    try:
        return float(re.sub(r"[^0-9.\-]", "", text))
    except ValueError:
        return float("nan")


def numbers(values: dict) -> dict:
    return {k: figure(v) for k, v in values.items()}


def run(program: Path, out: Path) -> list[str]:
    faults = Faults()
    check = faults.check
    cli = start_run(program, out)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        env = page_env(tmp)
        write_survey(tmp / "survey.las")
        survey = tmp / "survey.pcproj"
        command(cli, env, "run_import", {"inputs": [str(tmp / "survey.las")], "projectPath": str(survey)})
        airborne, marked = airborne_project(cli, env, tmp)
        batch_out = tmp / "batch-out"
        batch_out.mkdir()
        batch_inputs = [sample_data.path(name) for name in BATCH_INPUTS]
        write_reserved(tmp / "reserved.las")
        test = {"survey": str(survey), "airborne": str(airborne), "warned": str(sample_data.path("las/extrabytes.las")), "reserved": str(tmp / "reserved.las"),
                "batchInputs": [str(p) for p in batch_inputs], "batchOut": str(batch_out)}
        r, failed = run_page(program, out, env, tmp, "panel_selftest.js", test, timeout=300)
        if failed:
            return failed

        p = r["presets"]
        check(numbers({k: p["start"][k] for k in SMRF_STANDARD}) == SMRF_STANDARD, f"the standard SMRF preset shown at start {p['start']}")
        check(numbers({k: p["start"][k] for k in CSF_GRASS}) == CSF_GRASS, f"the first CSF preset shown at start {p['start']}")
        check(numbers(p["csfForest"]) == CSF_FOREST and numbers(p["smrfUrban"]) == SMRF_URBAN,
              f"choosing a preset fills its fields {p['csfForest']} {p['smrfUrban']}")
        noise = p["noise"]
        check(numbers({k: noise[k] for k in ("ror_radius", "ror_mink")}) == {"ror_radius": 1.5, "ror_mink": 8}
              and "1.5 m" in noise["hint"] and "8 点" in noise["hint"],
              f"the noise data kind and strength fill the radius and the count {noise}")

        w = r["warnedImport"]
        texts = [d.get("text") or "" for d in w["dismissed"]]
        check(w["answered"] and [d["type"] for d in w["dismissed"]] == ["GtkMessageDialog"] and "独自形式の属性" in texts[0],
              f"the check's warning is shown before the save dialog {w['dismissed']}")
        check(w["after"] == [] and w["empty"], f"declined, no save dialog follows and nothing opens {w}")

        w = r["reservedImport"]
        texts = [d.get("text") or "" for d in w["dismissed"]]
        check(w["answered"] and len(texts) == 1 and "分類 64 の点が 3 点" in texts[0] and "分類 65 の点が 5 点" in texts[0],
              f"points of classes 64 and 65 are counted in a warning before the save dialog {w['dismissed']}")
        check(w["after"] == [] and w["empty"], f"declined, no save dialog follows and nothing opens {w}")

        c = r["colouring"]
        h = c["heights"]
        check(c["ok"] and h["mode"] == "1" and h["range"], f"a survey without colour opens coloured by height {h}")
        lo, hi = figure(h["lo"]), figure(h["hi"])
        check(TERRAIN[0] - 1 <= lo < hi <= TERRAIN[1] + 1, f"the automatic height range leaves the outliers out: {h['lo']} – {h['hi']}")
        spread = hue_spread(out / "survey-heights.png")
        check(spread > 0.4, f"the terrain is drawn in many colours ({spread:.2f} of the pixels off the commonest hue)")
        check(INTENSITY[0] - 50 <= figure(c["intensity"]["lo"]) < figure(c["intensity"]["hi"]) <= INTENSITY[1] + 50,
              f"the automatic intensity range leaves the saturated points out {c['intensity']}")
        check(figure(c["intensityTop"]) >= 65_000 and c["intensityAuto"] == c["intensity"]["hi"],
              f"the slider's end reaches every point, 自動 comes back {c['intensityTop']} {c['intensityAuto']}")
        check(c["rgb"]["mode"] == "1" and "色（RGB）の情報がありません" in c["rgb"]["status"]["text"],
              f"RGB chosen without colour says so and stays on height {c['rgb']}")

        v = r["viewKept"]
        check(v["ok"] and v["mode"] == "2" and v["noiseKind"] == "air" and figure(v["radius"]) == 1.5,
              f"the colouring and the noise data kind come back with the project {v}")

        lay = r["layout"]
        e, f = lay["edit"], lay["filter"]
        check(lay["resized"] and lay["inner"] == [1280, 720], f"window at 1280×720 {lay['inner']}")
        check(e["bake"] and e["scrollTop"] == 0, f"one edit made, the tab at its top {e['bake']} {e['scrollTop']}")
        body, inside = e["body"], e["body"]["left"] + e["clientWidth"]
        check(f["scrollHeight"] > f["clientHeight"] and f["offsetWidth"] - f["clientWidth"] >= 4 and f["content"]["right"] <= inside,
              f"the scrollbar of the processing tab lies beside its content {f} {body}")
        check(e["content"]["right"] <= inside and e["clientWidth"] >= 220, f"the edit tab's content clear of the scrollbar {e}")
        rows_in_view = [row for row in e["rows"] if row["bottom"] <= min(e["list"]["bottom"], body["bottom"]) + 0.5]
        check(e["list"]["bottom"] <= body["bottom"] + 0.5 and len(rows_in_view) >= 3,
              f"the class rows in view without scrolling: {len(rows_in_view)} of {len(e['rows'])}, list {e['list']}, tab {body}")
        check(lay["panel"]["right"] < lay["measpanel"]["left"], f"the side panels apart {lay['panel']} {lay['measpanel']}")

        check(r["selectAll"]["selected"] == 0, f"Ctrl+A selected {r['selectAll']['selected']} characters of the page")

        b = r["batch"]
        by_name = {item["name"]: item for item in b["items"]}
        refused, warned = by_name.get("autzen_trim.laz", {}), by_name.get("extrabytes.las", {})
        check(b["added"] and len(b["items"]) == 3, f"batch files added {b['items']}")
        check("error" in refused.get("badge", "") and any("フィート" in t for t in refused.get("reasons", [])),
              f"a refused file's reason is shown in the list {refused}")
        check(any("独自形式の属性" in t for t in warned.get("warnings", [])) and "done" in warned.get("badge", "") and b["dismissed"] == [],
              f"the warned file imported, its warning in the list, no question between the files {warned} {b['dismissed']}")
        check(sorted(p.name for p in batch_out.iterdir()) == ["extrabytes.pcproj", "simple.pcproj"]
              and "注意あり 1 件" in b["stat"] and "エラー 1 件" in b["stat"], f"the batch's outcome {b['stat']}")
        check(all(item["nameLeft"] >= 6 for item in b["items"]), f"file names clear of the list's edge {[i['nameLeft'] for i in b['items']]}")

        n = r["noiseHint"]
        check(n["ok"] and f"点の約 {round(100 * marked)} % がノイズになります" in n["hint"],
              f"the noise hint tells the share the run marks ({marked:.3f}) {n}")
    return faults


if __name__ == "__main__":
    sample_data.end_unless_present(*BATCH_INPUTS)
    sys.exit(check_main("panel check", run))

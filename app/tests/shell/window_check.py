"""Drives the real program in its window (run under Xvfb by CTest).

Starts the program with the test hook, which injects window_selftest.js (bundled here
with esbuild), and checks its report, the screenshot, and the cache folder and lock
file around the run: stale cache folders gone at start, the program's own folder gone
and its lock released at exit. Keeps report.json and screenshot.png in --out.

Usage: window_check.py --program PATH --out DIR [--no-handoff]
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Callable

from page_end import page_failures

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
# The window checks find the shared sample files through tools/sample_data.py, which they
# import from here.
sys.path.insert(0, str(REPO / "tools"))
import sample_data  # noqa: E402

SAMPLE_COPC = sample_data.path("las/simple.copc.laz")
WINDOW_SIZE = (1400, 900)
# A range past the size from which raw bytes are handed over by descriptor, at an odd
# offset and length.
LARGE_FILE = 3 * 1024 * 1024
LARGE_RANGE = (1001, 1001 + 2 * 1024 * 1024 + 13)


class CheckFailed(Exception):
    pass


def bundle_selftest() -> str:
    esbuild = REPO / "node_modules" / ".bin" / "esbuild"
    result = subprocess.run(
        [str(esbuild), str(HERE / "window_selftest.js"), "--bundle", "--format=iife", "--log-level=warning"],
        check=True, capture_output=True, text=True,
    )
    return result.stdout


def read_png(path: Path) -> tuple[int, int, int, bytes]:
    """(width, height, bytes per pixel, unfiltered rows) of an 8-bit RGB or RGBA PNG."""
    data = path.read_bytes()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                raise CheckFailed(f"screenshot: unexpected PNG form depth={depth} colour={colour}")
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows += line
        prev = line
    return width, height, bpp, bytes(rows)


def pixel(png: tuple[int, int, int, bytes], x: float, y: float) -> tuple[int, int, int]:
    width, _, bpp, rows = png
    i = (int(y) * width + int(x)) * bpp
    # Cairo writes premultiplied BGRA as straight RGBA; the page is opaque, so no matter.
    return rows[i], rows[i + 1], rows[i + 2]


def near(colour: tuple[int, int, int], want: str, tolerance: int = 12) -> bool:
    target = tuple(int(want[i:i + 2], 16) for i in (1, 3, 5))
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


def make_stale_cache(cache: Path) -> dict[str, bool]:
    """Folders in the cache and whether each must survive the start-up cleaning."""
    cache.mkdir(parents=True)
    expect = {
        "abc": False,          # not a process id
        "-5": False,
        "4294967296": False,   # beyond 32 bits
        "4294967295": False,   # a process id that does not run
        str(os.getpid()): True,  # this driver runs
        "+1": True,            # process 1 runs, written with a sign
    }
    for name in expect:
        (cache / name).mkdir()
        (cache / name / "left.txt").write_text("x")
    (cache / "12345678").write_text("a plain file stays")
    return expect


def run(program: Path, out: Path, handoff: bool) -> list[str]:
    faults: list[str] = []

    def check(ok: bool, what: str) -> None:
        if not ok:
            faults.append(what)

    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        cache = tmp / "cache-home" / "Lumivex" / "cache"
        expect = make_stale_cache(cache)
        bundle = tmp / "p.pcproj"
        large = tmp / "large.bin"
        large.write_bytes(os.urandom(LARGE_FILE))
        script = tmp / "selftest.js"
        test = {"copc": str(SAMPLE_COPC), "bundle": str(bundle), "large": str(large),
                "largeBegin": LARGE_RANGE[0], "largeEnd": LARGE_RANGE[1]}
        script.write_text("const LUMIVEX_TEST = " + json.dumps(test) + ";\n" + bundle_selftest())
        report_path = out / "report.json"
        snapshot = out / "screenshot.png"
        for stale in (report_path, snapshot):
            stale.unlink(missing_ok=True)
        env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true", XDG_CACHE_HOME=str(tmp / "cache-home"),
                   XDG_DATA_HOME=str(tmp / "data-home"), LUMIVEX_TEST_SCRIPT=str(script),
                   LUMIVEX_TEST_REPORT=str(report_path), LUMIVEX_TEST_SNAPSHOT=str(snapshot))
        if not handoff:
            env["LUMIVEX_NO_BYTES_HANDOFF"] = "1"
        lock_file = Path(str(bundle) + ".lock")
        lock_seen = False
        log = (out / "program.log").open("w")
        began = time.monotonic()
        child = subprocess.Popen([str(program)], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while child.poll() is None and time.monotonic() < deadline:
            lock_seen = lock_seen or lock_file.exists()
            time.sleep(0.05)
        if child.poll() is None:
            child.kill()
            child.wait()
            raise CheckFailed("the program did not finish within 120 s (see program.log)")
        check(child.returncode == 0, f"exit status {child.returncode}")
        if not report_path.exists():
            raise CheckFailed("no report written (see program.log)")
        report = json.loads(report_path.read_text())

        # Start-up cleaning and exit.
        for name, stays in expect.items():
            check((cache / name).exists() == stays, f"cache folder {name!r} should {'stay' if stays else 'go'}")
        check((cache / "12345678").is_file(), "a plain file in the cache folder was removed")
        pid = report["window"]["pid"]
        check(not list(cache.glob(f"{pid}-*")), "the program's own cache folder survived the exit")
        check(lock_seen, "the lock file never appeared while the program ran")
        check(not lock_file.exists(), "the lock file survived the exit")

        result = report["result"]
        faults += page_failures(result, out / "program.log", began)
        if faults:
            return faults

        # The window.
        window = report["window"]
        check(window["title"] == "Lumivex", f"title {window['title']!r}")
        check((window["innerWidth"], window["innerHeight"]) == WINDOW_SIZE, f"inner size {window}")
        doc = result["document"]
        check(doc["title"] == "Lumivex", "document title")
        check(tuple(doc["inner"]) == WINDOW_SIZE, f"page inner size {doc['inner']}")
        check(doc["appver"] == "v1.2.1", f"version text {doc['appver']!r}")
        check("1.2.1" in doc["aboutver"], f"about version {doc['aboutver']!r}")
        check(not doc["loadVisible"] and doc["emptyVisible"], "loading screen gone and empty state shown")
        check(doc["activeTab"] == "ファイル" and doc["fileVisible"], "the file tab is active")
        check(doc["afterTabClick"] == {"edit": True, "file": False}, f"tab switch {doc['afterTabClick']}")
        check(doc["guideOpens"] and doc["guideCloses"], "the ? button opens the guide and はじめる closes it")
        check(doc["measOpens"], "a click on a section head opens it")
        check(doc["help"]["shown"] and doc["help"]["title"] == "点の形"
              and doc["help"]["body"].startswith("丸は見た目がなめらか。ただし描画が重くなります"), f"help dialog {doc['help']}")
        check(doc["guideAtFirstStart"], "the guide opens at the first start")
        check(doc["flyspeedHiddenInOrtho"], "移動の速さ is not shown in orthographic projection")

        # Assets.
        types = {"/": "text/html", "/index.html": "text/html", "/bundle.js": "text/javascript",
                 "/bundle.js?v=2#x": "text/javascript", "/worker.js": "text/javascript",
                 "/laz-perf.wasm": "application/wasm", "/no/such/file": "text/html"}
        assets = result["assets"]
        for path, want in types.items():
            got = assets[path]
            check(got["status"] == 200 and got["type"] == want and got["length"] > 0, f"asset {path}: {got}")
            check(got["allowOrigin"] == "lumivex://app.localhost", f"asset {path} origin header {got['allowOrigin']}")
        check(assets["/no/such/file"]["length"] == assets["/index.html"]["length"], "unknown path serves the page")
        check(assets["/laz-perf.wasm"]["length"] == (REPO / "node_modules/laz-perf/lib/worker/laz-perf.wasm").stat().st_size,
              "WASM served whole")
        wasm = result["wasm"]
        check(wasm["compiled"]["ok"] and wasm["instantiated"]["ok"], f"WASM streaming {wasm}")

        # Bridge.
        b = result["bridge"]
        check(b["jsonValue"]["ok"] and isinstance(b["jsonValue"]["value"], dict), f"JSON value {b['jsonValue']}")
        check(b["save"]["ok"] and b["save"]["value"].get("ok") is True, f"save {b['save']}")
        check(b["jsonString"]["kind"] == "string" and b["jsonString"]["value"].endswith("/data.copc.laz")
              and re.search(f"/{pid}-[0-9a-f]{{16}}/copc-", b["jsonString"]["value"]),
              f"JSON string {b['jsonString']}")
        check(b["bytes"] == {"ok": True, "kind": "bytes", "length": 4} and b["bytesText"] == "LASF", f"bytes {b['bytes']}")
        check(b["nullReply"] == {"ok": True, "kind": "null", "value": None}, f"null {b['nullReply']}")
        check(b["error"] == {"ok": False, "kind": "string", "error":
                             "invalid args `end` for command `read_range`: command read_range missing required key end"},
              f"error {b['error']}")
        check(b["unknown"] == {"ok": False, "kind": "string", "error": "Command read_range  not found"},
              f"unknown {b['unknown']}")
        check(b["lock"]["ok"], f"lock {b['lock']}")
        check(b["tooLarge"] == {"ok": False, "kind": "string", "error": "引数の JSON が大きすぎます（上限 65 MiB）"},
              f"arguments past the bound {str(b['tooLarge'])[:300]}")
        want = hashlib.sha256(large.read_bytes()[LARGE_RANGE[0]:LARGE_RANGE[1]]).hexdigest()
        road = "application/vnd.lumivex.bytes-handoff+json" if handoff else "application/octet-stream"
        check(b["largeRoad"] == road, f"large range road {b['largeRoad']}")
        check(b["large"] == {"length": LARGE_RANGE[1] - LARGE_RANGE[0], "sha256": want}, f"large range {b['large']}")

        # Worker decode against heskin's lazrs decode of the same node.
        import heskin
        layout = heskin.read_layout(SAMPLE_COPC)
        worker = result["worker"]
        node = next((n for n in layout["nodes"] if n["offset"] == worker["offset"]), None)
        check(node is not None, f"the worker's node at {worker['offset']} is not in the hierarchy")
        if node is not None:
            for n, records in heskin.node_reader(SAMPLE_COPC, {**layout, "nodes": [node]}):
                check(worker["count"] == n["count"] and worker["length"] == records.nbytes, f"worker node {worker}")
                check(worker["sha256"] == hashlib.sha256(records.tobytes()).hexdigest(), "worker decode differs from lazrs")

        # Shell operations.
        s = result["shell"]
        check(s["name"]["value"] == "Lumivex" and s["version"]["value"] == "1.2.1"
              and s["identifier"]["value"] == "com.lumivex.app", f"app queries {s}")
        check(s["title"]["value"] == "Lumivex", f"title query {s['title']}")
        check(s["innerSize"]["value"] == {"width": 1400, "height": 900}, f"inner size query {s['innerSize']}")
        check(s["refusedResize"] == {"ok": False, "kind": "string", "error": "shell operation window.set_size not allowed"},
              f"resize {s['refusedResize']}")
        check(not s["refusedClose"]["ok"], f"close {s['refusedClose']}")

        check(result.get("closeRequested") is True, "the page did not hear the close request")
        d = result["dialogs"]
        check([(x["type"], x.get("text")) for x in d["alerted"]] == [("GtkMessageDialog", "アラートの確認")],
              f"alert() as a native box {d['alerted']}")
        check(d["message"] == {"ok": True, "kind": "boolean", "value": True}, f"message dialog {d['message']}")
        check(d["open"] == {"ok": True, "kind": "null", "value": None}, f"cancelled open dialog {d['open']}")
        check(d["save"] == {"ok": True, "kind": "null", "value": None}, f"cancelled save dialog {d['save']}")
        check([x["title"] for x in d["shown"]] == ["確認", "点群を開く", "名前を付けて保存"], f"dialogs shown {d['shown']}")
        k = result["keys"]
        check(k["sent"] and k["notReloaded"], f"key presses {k}")
        check(k["seen"] == ["Ctrl+s", "Ctrl+z", "Escape"], f"keys that reached the page {k['seen']}")
        check(k["contextEvents"] == 1 and k["popups"] == [], f"a right click reached the page and opened {k['popups']}")
        c = result["confinement"]
        check(c["opened"] and c["stayed"], f"navigation away or a new window was not refused: {c}")

        # Layout and the screenshot.
        lay = result["layout"]
        z = lay["z"]
        order = [["c"], ["panel", "measpanel", "hud"], ["emptystate"], ["ov", "boxpad"], ["modebanner", "statusbar"],
                 ["busy"], ["load", "batch"], ["confirmsave", "lockdlg"], ["helpmodal"], ["ossmodal", "guide"]]
        for lower, upper in zip(order, order[1:]):
            check(max(z[i] for i in lower) < min(z[i] for i in upper), f"stacking {lower} below {upper}: {z}")
        check(lay["overlayPointerEvents"] == "none", "the overlay canvas lets pointer input through")
        r = lay["rects"]
        check((r["panel"]["left"], r["panel"]["top"], r["panel"]["width"]) == (10, 10, 246), f"left panel {r['panel']}")
        check(r["measpanel"]["right"] == WINDOW_SIZE[0] - 10 and r["measpanel"]["top"] == 10
              and r["measpanel"]["width"] == 212, f"right panel {r['measpanel']}")
        check(r["hud"]["bottom"] == WINDOW_SIZE[1] - 8, f"HUD {r['hud']}")
        es = r["emptystate"]
        check(abs((es["left"] + es["right"]) / 2 - 700) <= 1 and abs((es["top"] + es["bottom"]) / 2 - 450) <= 1,
              f"empty state centred {es}")
        check(report_path.exists() and snapshot.exists(), "no screenshot")
        png = read_png(snapshot)
        check((png[0], png[1]) == WINDOW_SIZE, f"screenshot size {png[:2]}")
        samples = {
            "background": ((700, 150), "#1a1a1a"),
            "import button": ((r["openbtn"]["left"] + 4, (r["openbtn"]["top"] + r["openbtn"]["bottom"]) / 2), "#2b6cb0"),
            "empty-state button": ((r["es-import"]["left"] + 4, (r["es-import"]["top"] + r["es-import"]["bottom"]) / 2), "#2b6cb0"),
            "section edge": ((r["dischead"]["left"] + 1, (r["dischead"]["top"] + r["dischead"]["bottom"]) / 2), "#e0954a"),
            "section band": ((r["dischead"]["right"] - 3, (r["dischead"]["top"] + r["dischead"]["bottom"]) / 2), "#38332c"),
            "HUD": ((r["hud"]["left"] + 2, r["hud"]["top"] + 2), "#000000"),
        }
        for what, ((x, y), colour) in samples.items():
            got = pixel(png, x, y)
            check(near(got, colour), f"screenshot {what} at ({x:.0f},{y:.0f}) is {got}, not {colour}")
    return faults


def report_faults(name: str, out: Path, check: Callable[[], list[str]]) -> int:
    """Runs a check, prints its faults and its verdict; the exit status."""
    try:
        faults = check()
    except CheckFailed as error:
        faults = [str(error)]
    for fault in faults:
        print("FAULT:", fault, file=sys.stderr)
    print(f"{name}: {'ok' if not faults else f'{len(faults)} faults'}; artefacts in {out}")
    return 1 if faults else 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--no-handoff", action="store_true", help="large byte replies inline in the reply body")
    args = parser.parse_args()
    sample_data.end_unless_present("las/simple.copc.laz")
    return report_faults("window check", args.out, lambda: run(args.program, args.out, handoff=not args.no_handoff))


if __name__ == "__main__":
    sys.exit(main())

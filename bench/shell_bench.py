"""Figures of the window shell: time from start to the page's first paint, and
read_range throughput over the bridge (64 KiB, 1 MiB, 16 MiB; 1 and 8 calls in flight)
with the descriptor hand-over of large replies and without it (bytes in the scheme's
response body), beside the same ranges read directly from the file.

Runs the built program under Xvfb with the test hook: bench/shell_bench.js is bundled
and injected into the page. Each case reads as many bytes as the file holds (256 MiB, or
--file-mb; more than the largest range). Usage: xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \\
  .venv/bin/python3 bench/shell_bench.py [--program build/app/lumivex] [--file-mb N]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
SIZES = [64 * 1024, 1024 * 1024, 16 * 1024 * 1024]
IN_FLIGHT = [1, 8]


def direct(path: Path, size: int) -> float:
    """MiB/s of plain pread calls over the same ranges, one at a time."""
    file_size = path.stat().st_size
    calls = max(1, file_size // size)
    fd = os.open(path, os.O_RDONLY)
    try:
        started = time.perf_counter()
        for i in range(calls):
            begin = (i * size) % (file_size - size)
            if len(os.pread(fd, size, begin)) != size:
                raise RuntimeError("short read")
        return calls * size / 2**20 / (time.perf_counter() - started)
    finally:
        os.close(fd)


def run_page(program: Path, tmp: Path, script: Path, extra_env: dict[str, str]) -> tuple[float, dict]:
    report = tmp / "report.json"
    report.unlink(missing_ok=True)
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp / "cache"), LUMIVEX_TEST_SCRIPT=str(script),
               LUMIVEX_TEST_REPORT=str(report), MESA_SHADER_CACHE_DISABLE="true", **extra_env)
    started_ms = time.time() * 1000
    subprocess.run([str(program)], env=env, check=True, timeout=900,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = json.loads(report.read_text())["result"]
    if "error" in result:
        raise RuntimeError(f"bench failed in the page: {result['error']}")
    return started_ms, result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", type=Path, default=REPO / "build" / "app" / "lumivex")
    parser.add_argument("--file-mb", type=int, default=256)
    args = parser.parse_args()
    if args.file_mb << 20 <= max(SIZES):
        parser.error(f"--file-mb: the file must be larger than the largest range, {max(SIZES) >> 20} MiB")
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp_text:
        tmp = Path(tmp_text)
        data = tmp / "ranges.bin"
        with data.open("wb") as f:
            for _ in range(args.file_mb):
                f.write(os.urandom(1 << 20))
        file_size = args.file_mb << 20
        config = {"path": str(data), "fileSize": file_size, "sizes": SIZES, "inFlight": IN_FLIGHT,
                  "bytesPerCase": file_size}
        bundled = subprocess.run(
            [str(REPO / "node_modules/.bin/esbuild"), str(REPO / "bench/shell_bench.js"), "--bundle", "--format=iife",
             "--log-level=warning"], check=True, capture_output=True, text=True).stdout
        script = tmp / "bench.js"
        script.write_text(f"const LUMIVEX_BENCH = {json.dumps(config)};\n{bundled}")

        started_ms, handed = run_page(args.program, tmp, script, {})
        _, inline = run_page(args.program, tmp, script, {"LUMIVEX_NO_BYTES_HANDOFF": "1"})

        paint = handed["paint"]
        print(f"start to navigation start:    {paint['timeOrigin'] - started_ms:6.0f} ms")
        for name, at in sorted(paint["paints"].items()):
            print(f"start to {name}: {at - started_ms:6.0f} ms")
        print(f"start to version shown:       {paint['versionShown'] - started_ms:6.0f} ms")
        print(f"{'range':>8} {'in flight':>9} {'calls':>6} {'hand-over MiB/s':>16} {'inline MiB/s':>13} {'direct MiB/s':>13}")
        for row, plain in zip(handed["rows"], inline["rows"]):
            label = f"{row['size'] // 1024} KiB" if row["size"] < 2**20 else f"{row['size'] // 2**20} MiB"
            print(f"{label:>8} {row['lanes']:>9} {row['calls']:>6} {row['mibPerS']:>16.1f} {plain['mibPerS']:>13.1f}"
                  f" {direct(data, row['size']):>13.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

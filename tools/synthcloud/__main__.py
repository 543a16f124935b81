"""Command line: `python3 tools/synthcloud OUTPUT --points N ...`; prints the summary as one JSON line."""

import argparse
import json
import sys
import time
from pathlib import Path

if not __package__:  # run as a folder: make the package importable by its name
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from synthcloud import SynthCloudError, generate  # noqa: E402
from synthcloud.crs import CRS_CHOICES  # noqa: E402
from synthcloud.generate import DEFAULT_CHUNK_POINTS, SCALES  # noqa: E402


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="synthcloud", description="Write a synthetic point cloud and its truth.")
    parser.add_argument("output", help="file to write, .las or .laz")
    parser.add_argument("--points", type=int, required=True, help="number of points")
    parser.add_argument("--format", type=int, default=7, help="point format 0-8 (default 7)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--extra-bytes", action="store_true", help="add float32 height and uint8 label")
    parser.add_argument("--crs", choices=CRS_CHOICES, default=None,
                        help="spatial reference record (default: wkt for formats 6-8, geotiff for 0-5)")
    parser.add_argument("--vertical", action="store_true", help="compound CRS with JGD2011 heights")
    parser.add_argument("--scale", type=float, choices=SCALES, default=0.001)
    parser.add_argument("--chunk-points", type=int, default=DEFAULT_CHUNK_POINTS)
    args = parser.parse_args(argv)
    start = time.perf_counter()
    try:
        summary = generate(args.output, args.points, fmt=args.format, seed=args.seed, extra_bytes=args.extra_bytes,
                           crs=args.crs, vertical=args.vertical, scale=args.scale, chunk_points=args.chunk_points)
    except (SynthCloudError, OSError) as error:
        print(json.dumps({"error": str(error)}, ensure_ascii=False))
        return 1
    summary["seconds"] = round(time.perf_counter() - start, 3)
    print(json.dumps(summary, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

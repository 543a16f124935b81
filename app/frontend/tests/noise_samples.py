"""Clouds for the noise forecast's check against the real run, written into a folder.

Usage: python3 noise_samples.py FOLDER [AUTZEN]. Writes synthcloud's airborne scenes (scan
lines in strips, trees of several returns, buildings, noise) at about 0.7, 1 and 4 points a
square metre, "airborne_42k.las", "airborne_60k.las" and "airborne_230k.las" (the first
such that the airborne radius at the middle strength marks about a third of the points,
while its mean spacing is under the radius), and, given the sample autzen_trim.laz,
"autzen_metres.las": its points as they are, in metres (the import refuses feet), with no
spatial reference.
"""
import sys
from pathlib import Path

import laspy

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools"))
from synthcloud import generate  # noqa: E402

FOOT = 0.3048
# synthcloud's smallest scene is 240 m square: these counts give about 0.7, 1 and 4 points a m².
SCENES = {"airborne_42k.las": 42_000, "airborne_60k.las": 60_000, "airborne_230k.las": 230_000}


def in_metres(source: Path, target: Path) -> None:
    """The same stored coordinates read in metres: the scales and offsets times a foot."""
    src = laspy.read(source)
    header = laspy.LasHeader(point_format=src.header.point_format, version=src.header.version)
    header.scales = src.header.scales * FOOT
    header.offsets = src.header.offsets * FOOT
    las = laspy.LasData(header, points=src.points.copy())
    las.update_header()
    las.write(target)


def main(argv: list[str]) -> int:
    folder = Path(argv[1])
    for name, points in SCENES.items():
        generate(folder / name, points, fmt=7, seed=3)
    if len(argv) > 2:
        in_metres(Path(argv[2]), folder / "autzen_metres.las")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

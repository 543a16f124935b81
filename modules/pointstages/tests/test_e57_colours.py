"""writers.e57 colours: 8-bit limits where nothing is lost, so pye57 (uint8 colour buffers)
opens the file colours included; wider colours keep 16 bits. Read back by pye57, web-e57
and readers.e57."""
from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pye57
import pytest

from pointstages import Reader, Writer
from pointstages.tests.samples import REPO, cloud

XYZ_SCRIPT = REPO / "modules" / "dastrel" / "tests" / "js" / "read_e57_xyz.mjs"
RGB = ("Red", "Green", "Blue")


def coloured(values: np.ndarray) -> np.ndarray:
    arr = cloud(len(values), extra=[(d, "u2") for d in RGB])
    for i, dim in enumerate(RGB):
        arr[dim] = np.roll(values, i)
    return arr


def web_e57_rgb(path: Path) -> np.ndarray:
    out = subprocess.run(["node", "--experimental-wasm-modules", "--no-warnings", str(XYZ_SCRIPT), str(path)],
                         capture_output=True, text=True, timeout=120, check=True)
    return np.loadtxt(out.stdout.splitlines(), ndmin=2)[:, 3:6]


EIGHT = np.arange(256, dtype=np.uint16)
CASES = {
    # (colours written, what readers.e57 gives back, what pye57 gives back or None when it
    # cannot hold them)
    "widened-8-bit": (EIGHT * 257, EIGHT * 257, EIGHT),
    # 8-bit colour shifted up a byte, as LAS writers store it: the same 8-bit colours.
    "shifted-8-bit": (EIGHT * 256, EIGHT * 257, EIGHT),
    "raw-8-bit": (EIGHT, EIGHT, EIGHT),
    "black": (np.zeros(256, dtype=np.uint16), np.zeros(256, dtype=np.uint16), np.zeros(256, dtype=np.uint16)),
    "16-bit": (np.arange(0, 65536, 256, dtype=np.uint16) + 3, np.arange(0, 65536, 256, dtype=np.uint16) + 3, None),
}


@pytest.mark.parametrize("name", CASES)
def test_colours_read_back_in_every_reader(tmp_path: Path, name: str) -> None:
    written, by_reader, by_pye57 = CASES[name]
    arr = coloured(written)
    path = tmp_path / "c.e57"
    Writer.e57(filename=str(path)).pipeline(arr).execute()
    back = Reader(str(path)).pipeline()
    back.execute()
    for dim in RGB:
        np.testing.assert_array_equal(back.arrays[0][dim], coloured(by_reader)[dim], err_msg=dim)
    scan = pye57.E57(str(path))
    if by_pye57 is None:
        with pytest.raises(pye57.libe57.E57Exception):
            scan.read_scan(0, colors=True, ignore_missing_fields=True)
    else:
        got = scan.read_scan(0, colors=True, ignore_missing_fields=True)
        np.testing.assert_array_equal(got["colorRed"], by_pye57)
        np.testing.assert_array_equal(got["colorBlue"], np.roll(by_pye57, 2))
    if shutil.which("node"):
        # web-e57 scales every colour to 8 bits by the scan's limits.
        want = np.rint(np.column_stack([arr[d] for d in RGB]) / 257.0)
        np.testing.assert_allclose(web_e57_rgb(path), want, atol=1)

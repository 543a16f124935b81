"""Seeded single-byte damages over the point data of a COPC file the program made and of a LAZ
file, each judged by lumivex-cmd's run_import_check and run_import (the copy of a COPC input,
or its build anew where its points stray from its header box or their nodes' cubes; the
conversion of a LAZ input): the two verdicts must agree, for the same reason, and an imported
COPC file holds the input's points, inside its header box and their nodes' cubes.

As a script it prints the table (Markdown), one row a damage:
    .venv/bin/python3 -m ovitra.tests.damage_table [--copc 24] [--laz 12] [--seed 1]
"""
from __future__ import annotations

import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

from ovitra.tests.copc_check import ROOT, check_copc

CLI = ROOT / "build" / "app" / "src" / "cli" / "lumivex-cmd"
SYNTHCLOUD = ROOT / "tools" / "synthcloud"
POINTS = 8000
# Nodes of at most this many points: the COPC file has several chunks.
NODE_POINTS = 1000
# What the check says of a COPC input it will not copy as it is: either of these sentences.
BUILT_ANEW = ("範囲は点から求めて取り込みます", "点から作り直して取り込みます")


def command(name: str, args: dict, cache: Path) -> tuple[bool, object]:
    """(succeeded, reply or error text) of one command."""
    proc = subprocess.run([str(CLI), name, json.dumps(args)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "XDG_CACHE_HOME": str(cache), "LV_MAX_NODE": str(NODE_POINTS)})
    if proc.returncode:
        return False, proc.stderr.strip()
    return True, json.loads(proc.stdout)


def sound_files(folder: Path) -> dict[str, Path]:
    """A format-7 LAZ file (colours: a layer the check once skipped) and the COPC file the program
    makes of it, by its own import."""
    laz = folder / "scan.laz"
    subprocess.run([sys.executable, str(SYNTHCLOUD), "--points", str(POINTS), "--format", "7", "--seed", "5", str(laz)],
                   check=True, capture_output=True)
    project = folder / "made.pcproj"
    done, reply = command("run_import", {"inputs": [str(laz)], "projectPath": str(project)}, folder / "cache")
    assert done, reply
    copc = folder / "scan.copc.laz"
    with zipfile.ZipFile(project) as bundle:
        copc.write_bytes(bundle.read("data.copc.laz"))
    project.unlink()
    return {"copc": copc, "laz": laz}


def point_data(data: bytes) -> tuple[int, int]:
    """[start, end) of a LAS 1.4 file's point data: from its offset to its first EVLR (a COPC
    file's hierarchy), else to its end."""
    start = struct.unpack_from("<I", data, 96)[0]
    evlr_start, evlrs = struct.unpack_from("<QI", data, 235)
    return start, evlr_start if evlrs else len(data)


def damages(data: bytes, rows: int, seed: int) -> list[tuple[int, int]]:
    """`rows` seeded (offset, XOR mask) pairs inside the point data."""
    rng = random.Random(seed)
    start, end = point_data(data)
    return [(rng.randrange(start, end), rng.randrange(1, 256)) for _ in range(rows)]


def verdict(done: bool, reply: object, check: bool, copc: bool) -> str:
    """"ok" (of a COPC input "copied" or "built anew"), or the refusal: the check's errors joined
    as the import joins them, the import's error."""
    if check:
        assert done, reply
        if not reply["ok"]:
            return " / ".join(reply["errors"])
        rebuilt = any(part in warning for warning in reply["warnings"] for part in BUILT_ANEW)
    else:
        if not done:
            return str(reply)
        rebuilt = reply["classes"] is not None  # no tool counts the classes of a copy
    return ("built anew" if rebuilt else "copied") if copc else "ok"


@dataclass(frozen=True)
class Row:
    kind: str
    offset: int
    mask: int
    check: str
    imported: str

    @property
    def agrees(self) -> bool:
        """The same verdict, and a refusal in the same words."""
        return self.check == self.imported


def judged(sound: Path, kind: str, offset: int, mask: int, folder: Path) -> Row:
    """The sound file with the byte at offset XOR mask, through the check and the import."""
    data = bytearray(sound.read_bytes())
    data[offset] ^= mask
    damaged = folder / f"damaged{''.join(sound.suffixes)}"
    damaged.write_bytes(bytes(data))
    copc = kind == "copc"
    check = verdict(*command("run_import_check", {"inputs": [str(damaged)]}, folder / "cache"), check=True, copc=copc)
    project = folder / "p.pcproj"
    done, reply = command("run_import", {"inputs": [str(damaged)], "projectPath": str(project)}, folder / "cache")
    if done:
        check_copc(reply["copc"], [damaged])
    project.unlink(missing_ok=True)
    return Row(kind, offset, mask, check, verdict(done, reply, check=False, copc=copc))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copc", type=int, default=24, help="rows of the COPC file")
    parser.add_argument("--laz", type=int, default=12, help="rows of the LAZ file")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        files = sound_files(folder)
        print("| file | offset | xor | run_import_check | run_import | agree |\n|---|---:|---|---|---|---|")
        disagree = 0
        for kind, rows in (("copc", args.copc), ("laz", args.laz)):
            for offset, mask in damages(files[kind].read_bytes(), rows, args.seed):
                row = judged(files[kind], kind, offset, mask, folder)
                disagree += not row.agrees
                print(f"| {kind} | {offset} | 0x{mask:02x} | {row.check} | {row.imported} | "
                      f"{'yes' if row.agrees else 'NO'} |", flush=True)
        print(f"{args.copc + args.laz - disagree} of {args.copc + args.laz} rows agree")
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())

"""heskin's COPC reader and writer beside lazrs's own codec on the same chunks.

Generates a format-7 cloud with synthcloud (cached in bench/out/), sorts its
points into the leaves of an octree whose cells split above 50k points (a few
thousand nodes, split cells listed as empty nodes) and then measures, each in
a fresh subprocess so each memory peak is its own:

- CopcWriter writing those nodes, beside lazrs encoding the same nodes one
  chunk each (LasZipCompressor on a BytesIO, compress_many + finish_current_chunk);
- node_reader over the whole file, beside lazrs decoding the same chunks on all
  cores (every chunk read, then one decompress_points_with_chunk_table call over
  all of them, which lazrs spreads over its threads);
- the same reader and writer on a file of every fourth node, so a peak that
  grows with the file shows up as a difference.

Each measurement runs --repeat times, heskin and lazrs alternating; the best
time and the highest peak are reported. The preparation runs in a subprocess
too: ru_maxrss survives exec, so the process that starts the measurements must
itself stay small.

Usage: .venv/bin/python3 bench/heskin_bench.py [--points N] [--repeat R]
Prints a table; the figures are not checked against targets here.
"""
from __future__ import annotations

import argparse
import io
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import heskin
from measure import ensure_synth, fastest_run, out_folder, peak_rss_mb

ROOT = Path(__file__).resolve().parents[1]
OUT = out_folder()
sys.path.insert(0, str(ROOT / "tools"))

FORMAT = 7
SEED = 20240607
# A cell with more points is split into its eight children: nodes of up to 50k points.
MAX_NODE_POINTS = 50_000
# Finest level (cells of the cube's side / 2**10); Morton codes of 30 bits.
MAX_DEPTH = 10
# Root spacing: the cube's side over this.
SPACING_DIVISOR = 128
QUARTER = 4


# ---------------------------------------------------------------- preparation

def synth_path(points: int) -> Path:
    return OUT / f"synth_{points}_f{FORMAT}.laz"


def node_cache(points: int) -> tuple[Path, Path]:
    return OUT / f"nodes_{points}.rec", OUT / f"nodes_{points}.npz"


def spread_bits(v: np.ndarray) -> np.ndarray:
    """Put bit i of each 10-bit value at bit 3i, for interleaving three axes."""
    v = v.astype(np.int64)
    v = (v | (v << 16)) & 0x030000FF
    v = (v | (v << 8)) & 0x0300F00F
    v = (v | (v << 4)) & 0x030C30C3
    return (v | (v << 2)) & 0x09249249


def key_of(depth: int, prefix: int) -> tuple[int, int, int, int]:
    """Voxel key of the Morton prefix of a cell at `depth` (x, y, z bits interleaved high to low)."""
    xyz = [sum(((prefix >> (3 * i + axis)) & 1) << i for i in range(depth)) for axis in (2, 1, 0)]
    return (depth, *xyz)


def octree_leaves(codes: np.ndarray) -> tuple[list[tuple[int, int, int, int]], list[tuple[int, int]]]:
    """Split cells from the root while they hold more than MAX_NODE_POINTS points.

    codes are the sorted Morton codes at MAX_DEPTH. Returns the leaves as
    (depth, prefix, start, end) ranges of codes, in code order, and the split
    cells as (depth, prefix).
    """
    leaves, inner = [], []
    stack = [(0, 0)]
    while stack:
        depth, prefix = stack.pop()
        shift = 3 * (MAX_DEPTH - depth)
        start, end = (int(i) for i in np.searchsorted(codes, [prefix << shift, (prefix + 1) << shift]))
        if end == start:
            continue
        if end - start <= MAX_NODE_POINTS or depth == MAX_DEPTH:
            leaves.append((depth, prefix, start, end))
        else:
            inner.append((depth, prefix))
            stack.extend((depth + 1, prefix * 8 + child) for child in range(8))
    return sorted(leaves, key=lambda leaf: leaf[2]), inner


def ensure_nodes(points: int) -> None:
    """Records grouped by node into a flat file (file order kept inside a node), plus keys, counts and the cube."""
    rec_path, meta_path = node_cache(points)
    if rec_path.exists() and meta_path.exists():
        return
    import laspy

    las = laspy.read(ensure_synth(synth_path(points), points, FORMAT, SEED))
    assert las.header.point_format.id == FORMAT
    point_len = las.header.point_format.size
    records = las.points.array.view(np.uint8).reshape(len(las.points), point_len)
    scales = np.asarray(las.header.scales, dtype=np.float64)
    offsets = np.asarray(las.header.offsets, dtype=np.float64)
    real = np.stack([np.asarray(las.X), np.asarray(las.Y), np.asarray(las.Z)], axis=1) * scales + offsets
    lo, hi = real.min(axis=0), real.max(axis=0)
    halfsize = float((hi - lo).max()) / 2.0 * 1.0001
    center = lo + halfsize
    cell_size = 2.0 * halfsize / (1 << MAX_DEPTH)
    cells = np.clip(((real - lo) / cell_size).astype(np.int64), 0, (1 << MAX_DEPTH) - 1)
    del real
    codes = (spread_bits(cells[:, 0]) << 2) | (spread_bits(cells[:, 1]) << 1) | spread_bits(cells[:, 2])
    del cells
    by_code = np.argsort(codes, kind="stable")
    leaves, inner = octree_leaves(codes[by_code])
    counts = np.array([end - start for _, _, start, end in leaves], dtype=np.int64)
    node_of = np.empty(len(codes), dtype=np.int32)
    node_of[by_code] = np.repeat(np.arange(len(leaves), dtype=np.int32), counts)
    del codes, by_code
    order = np.argsort(node_of, kind="stable")
    tmp = rec_path.with_suffix(".tmp")
    records[order].tofile(tmp)
    np.savez(meta_path, keys=np.array([key_of(d, p) for d, p, _, _ in leaves], dtype=np.int32),
             counts=counts, empties=np.array([key_of(d, p) for d, p in inner], dtype=np.int32).reshape(-1, 4),
             point_len=point_len, scales=scales, offsets=offsets, center=center, halfsize=halfsize)
    tmp.rename(rec_path)


def load_meta(points: int) -> dict:
    with np.load(node_cache(points)[1]) as z:
        return {k: z[k] for k in z.files}


# ---------------------------------------------------------------- measurements (one per subprocess)

def node_batches(points: int, every: int):
    """(key, records) of every `every`-th node, read one node at a time from the cache."""
    meta = load_meta(points)
    plen = int(meta["point_len"])
    with open(node_cache(points)[0], "rb") as f:
        for i, (key, count) in enumerate(zip(meta["keys"], meta["counts"])):
            if i % every:
                f.seek(int(count) * plen, io.SEEK_CUR)
                continue
            rec = np.fromfile(f, dtype=np.uint8, count=int(count) * plen).reshape(int(count), plen)
            yield tuple(int(v) for v in key), rec


def measure_write_heskin(points: int, every: int, copc: Path) -> dict:
    meta = load_meta(points)
    plen = int(meta["point_len"])
    layout = heskin.layout_for_new(FORMAT, plen, tuple(meta["scales"].tolist()), tuple(meta["offsets"].tolist()),
                                   tuple(meta["center"].tolist()), float(meta["halfsize"]),
                                   2.0 * float(meta["halfsize"]) / SPACING_DIVISOR)
    idle_mb = peak_rss_mb()
    spent, n = 0.0, 0
    t = time.perf_counter()
    writer = heskin.CopcWriter(str(copc), layout)
    spent += time.perf_counter() - t
    for key, rec in node_batches(points, every):
        t = time.perf_counter()
        writer.add_node(key, rec)
        spent += time.perf_counter() - t
        n += len(rec)
    t = time.perf_counter()
    for key in meta["empties"]:
        writer.add_node(tuple(int(v) for v in key), np.empty((0, plen), dtype=np.uint8))
    stats = writer.finish()
    spent += time.perf_counter() - t
    assert stats["points"] == n
    return {"seconds": spent, "points": n, "idle_mb": idle_mb, "peak_mb": peak_rss_mb(),
            "file_bytes": copc.stat().st_size}


def measure_write_lazrs(points: int, every: int) -> dict:
    import lazrs

    meta = load_meta(points)
    idle_mb = peak_rss_mb()
    spent, n = 0.0, 0
    t = time.perf_counter()
    vlr = lazrs.LazVlr.new_for_compression(FORMAT, int(meta["point_len"]) - heskin.STD_LEN[FORMAT], True)
    out = io.BytesIO()
    comp = lazrs.LasZipCompressor(out, vlr)
    spent += time.perf_counter() - t
    for _key, rec in node_batches(points, every):
        t = time.perf_counter()
        comp.compress_many(rec)
        comp.finish_current_chunk()
        spent += time.perf_counter() - t
        n += len(rec)
    t = time.perf_counter()
    comp.done()
    spent += time.perf_counter() - t
    return {"seconds": spent, "points": n, "idle_mb": idle_mb, "peak_mb": peak_rss_mb(),
            "stream_bytes": out.getbuffer().nbytes}


def measure_read_heskin(copc: Path) -> dict:
    layout = heskin.read_layout(str(copc))
    idle_mb = peak_rss_mb()
    n = 0
    t = time.perf_counter()
    for _node, rec in heskin.node_reader(str(copc), layout):
        n += len(rec)
    spent = time.perf_counter() - t
    assert n == layout["n_points"]
    return {"seconds": spent, "points": n, "idle_mb": idle_mb, "peak_mb": peak_rss_mb(),
            "chunk_bytes": sum(node["size"] for node in layout["nodes"])}


def measure_read_lazrs(copc: Path) -> dict:
    import lazrs

    layout = heskin.read_layout(str(copc))
    laszip, plen = layout["laszip_record_data"], layout["point_len"]
    idle_mb = peak_rss_mb()
    t = time.perf_counter()
    nodes = [node for node in layout["nodes"] if node["count"]]
    with open(copc, "rb") as f:
        chunks = []
        for node in nodes:
            f.seek(node["offset"])
            chunks.append(f.read(node["size"]))
    n = sum(node["count"] for node in nodes)
    out = np.empty((n, plen), dtype=np.uint8)
    lazrs.decompress_points_with_chunk_table(b"".join(chunks), laszip, out,
                                             [(node["count"], node["size"]) for node in nodes])
    spent = time.perf_counter() - t
    return {"seconds": spent, "points": n, "idle_mb": idle_mb, "peak_mb": peak_rss_mb()}


def measure(kind: str, points: int, every: int, copc: Path) -> dict:
    if kind == "prepare":
        ensure_nodes(points)
        return {}
    if kind == "write-heskin":
        return measure_write_heskin(points, every, copc)
    if kind == "write-lazrs":
        return measure_write_lazrs(points, every)
    if kind == "read-heskin":
        return measure_read_heskin(copc)
    if kind == "read-lazrs":
        return measure_read_lazrs(copc)
    raise ValueError(kind)


def run_measure(kind: str, points: int, every: int = 1, copc: Path = OUT) -> dict:
    cmd = [sys.executable, __file__, "--points", str(points), "--measure", kind,
           "--every", str(every), "--copc", str(copc)]
    print(f"  {kind} (every {every}) …", file=sys.stderr, flush=True)
    done = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout)


def run_pair(kinds: tuple[str, str], points: int, repeat: int, every: int, copc: Path) -> tuple[dict, dict]:
    runs: dict[str, list[dict]] = {k: [] for k in kinds}
    for _ in range(repeat):
        for kind in kinds:
            runs[kind].append(run_measure(kind, points, every, copc))
    return fastest_run(runs[kinds[0]], "peak_mb"), fastest_run(runs[kinds[1]], "peak_mb")


# ---------------------------------------------------------------- report

def mpts(r: dict) -> float:
    return r["points"] / r["seconds"] / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=20_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--measure", choices=["prepare", "write-heskin", "write-lazrs", "read-heskin", "read-lazrs"])
    parser.add_argument("--every", type=int, default=1)
    parser.add_argument("--copc", type=Path)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure, args.points, args.every, args.copc)))
        return

    run_measure("prepare", args.points)
    meta = load_meta(args.points)
    full, quarter = OUT / f"heskin_{args.points}.copc.laz", OUT / f"heskin_{args.points}_q.copc.laz"

    w_hes, w_lz = run_pair(("write-heskin", "write-lazrs"), args.points, args.repeat, 1, full)
    r_hes, r_lz = run_pair(("read-heskin", "read-lazrs"), args.points, args.repeat, 1, full)
    w_hes_q = run_measure("write-heskin", args.points, QUARTER, quarter)
    r_hes_q = run_measure("read-heskin", args.points, QUARTER, quarter)

    counts = meta["counts"]
    n = int(counts.sum())
    print()
    print(f"heskin COPC benchmark: {n:,} points, format {FORMAT}, {int(meta['point_len'])}-byte records")
    depths = meta["keys"][:, 0]
    print(f"octree: {len(counts):,} nodes at depths {int(depths.min())}-{int(depths.max())} "
          f"(points per node: min {int(counts.min()):,}, median {int(np.median(counts)):,}, "
          f"mean {int(counts.mean()):,}, max {int(counts.max()):,}), {len(meta['empties']):,} empty split cells")
    print()
    print(f"{'':28}{'heskin':>10}{'lazrs':>10}{'ratio':>8}   (lazrs: read on all cores, write on one)")
    print(f"{'read  (Mpts/s)':28}{mpts(r_hes):10.2f}{mpts(r_lz):10.2f}{mpts(r_hes) / mpts(r_lz):8.3f}")
    print(f"{'write (Mpts/s)':28}{mpts(w_hes):10.2f}{mpts(w_lz):10.2f}{mpts(w_hes) / mpts(w_lz):8.3f}")
    print()
    print(f"compressed bytes/point: {r_hes['chunk_bytes'] / n:.2f} (chunks), "
          f"{w_hes['file_bytes'] / n:.2f} (whole file, {w_hes['file_bytes'] / 1e6:.1f} MB)")
    print()
    print(f"{'peak RSS (MB), own process':28}{'full':>10}{'1/' + str(QUARTER):>10}{'growth':>8}   (full, before the loop)")
    print(f"{'node_reader':28}{r_hes['peak_mb']:10.1f}{r_hes_q['peak_mb']:10.1f}"
          f"{r_hes['peak_mb'] - r_hes_q['peak_mb']:8.1f}   ({r_hes['idle_mb']:.1f})")
    print(f"{'CopcWriter':28}{w_hes['peak_mb']:10.1f}{w_hes_q['peak_mb']:10.1f}"
          f"{w_hes['peak_mb'] - w_hes_q['peak_mb']:8.1f}   ({w_hes['idle_mb']:.1f})")
    print(f"{'lazrs decode (same nodes)':28}{r_lz['peak_mb']:10.1f}")
    print(f"{'lazrs encode (to BytesIO)':28}{w_lz['peak_mb']:10.1f}")
    largest = int(counts.max()) * int(meta["point_len"]) / 2**20
    print(f"largest node: {largest:.1f} MB of records; quarter file: {r_hes_q['points']:,} points; "
          f"best of {args.repeat} runs")


if __name__ == "__main__":
    main()

"""The segmentation run of the processing tool: read, segment, write the segment file."""

import time
from typing import Any

import tavrel

from ._input import read_points
from ._progress import _log, _peak_mb
from ._seg_file import write_seg
from ._trees import segment_voxels, voxel_cloud

SEG_EDITS = ("塊の選択で行った編集が残っているため、下ごしらえをやり直せません"
             "（先に「ここまでの編集を確定」してください）")


def run(in_path: str, out_path: str, edit: dict[str, Any] | None = None,
        overlay_in_path: str | None = None, params: dict[str, Any] | None = None) -> dict[str, Any]:
    """Segments the COPC file at `in_path` into the segment file `out_path`; the result object."""
    start = time.time()
    groups = (edit or {}).get("groups") or []
    if tavrel.has_seg_ops(groups):
        raise ValueError(SEG_EDITS)
    # Before a point is read: a file that is no COPC file has no nodes for the segment file.
    nodes = tavrel.copc_node_slices(in_path)
    P, C = read_points(in_path, overlay_in_path, edit)
    _log(f"[segment] 読み込み {time.time() - start:.1f}s  {len(C):,} 点")
    voxels = voxel_cloud(P, C, params)
    del P, C
    labels, ptree, ppar, ntrees, effective = segment_voxels(voxels)
    del voxels
    write_seg(out_path, labels, nodes, ptree, ppar, ntrees, effective)
    return {
        "ok": True,
        "output": out_path,
        "points": int(len(labels)),
        "pieces": int(len(ptree)),
        "trees": int(ntrees),
        "params": effective,
        "peakMB": _peak_mb(),
        "seconds": round(time.time() - start, 1),
    }

"""Edit core: the edit model shared by every tool.

Re-exports only; each concern lives in its own private module.
"""

import openmp_wait

openmp_wait.sleep_when_idle()

from ._apply import EditPlan, _apply_f64, apply_groups, apply_plan_raw, plan_groups
from ._binding import _kernel, _nthreads, apply_f64_culled, apply_raw_culled
from ._cull import CULL_BLOCK, cull_enabled, prep_cull
from ._groups import DELETE_CLASS, DUPLICATE_CLASS, NOISE_CLASS, check_ops, group_has_seg, has_seg_ops
from ._selection import _replay_numpy, clip_inside, geom_mask, point_in_poly, replay_group
from ._duplicates import dedup_classify
from ._env import CHUNK_MAX, CHUNK_MIN, chunk_size, copc_threads, mem_status
from ._tmp_outputs import finalize_pdal_out_tmp, pdal_out_tmp
from ._hierarchy import copc_node_slices, hierarchy_node_slices, parse_copc_hierarchy
from ._overlay import OVERLAY_MAGIC, OVERLAY_VERSION, read_overlay, write_overlay
from ._segment import SEG_MAGIC, SEG_NONE, load_seg_for, read_seg
from ._pdal_io import FORMATS, PdalMeta, make_writer, read_with_meta

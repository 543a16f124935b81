"""COPC reader and writer: layouts, node-by-node points, and new files one chunk per node; the
LAZ record as every reader finds it, and the check every LAZ chunk passes before a decoder
sees it.

Re-exports only; each concern lives in its own private module.
"""
from ._constants import (
    COPC_HIER_RECORD_ID,
    COPC_INFO_LAYOUT,
    COPC_INFO_RECORD_ID,
    COPC_INFO_VLR_SIZE,
    EVLR_HDR,
    GLOBAL_ENCODING_GPS_ADJUSTED,
    GLOBAL_ENCODING_WKT,
    HIER_ENTRY,
    HIER_ENTRY_LAYOUT,
    LAS_HEADER_SIZE_14,
    LASZIP_VLR_RECORD_ID,
    OFF_CLASSIFICATION,
    OFF_GPSTIME,
    OFF_INTENSITY,
    OFF_RETURN_FLAGS,
    OFF_X,
    OFF_Y,
    OFF_Z,
    PDRF_UPGRADE,
    STD_LEN,
    VLR_HDR,
    WKT_VLR_RECORD_ID,
)
from ._ahead import ahead
from ._behind import Behind
from ._errors import CopcError
from ._compress_worker import start_compressor_ahead
from ._input_chunks import ChunkReaderError, chunks_of, start_chunk_reader_ahead
from ._laz_chunk import MAX_POINTS_PER_BYTE, ChunkFault, ChunkShape, chunk_fault
from ._laz_record import chunk_shape, copc_record, laz_record
from ._layout import _walk, cube_of, read_head, read_layout
from ._new import layout_for_new, make_header, wkt_vlr
from ._node_batches import node_batches
from ._nodes import MAX_NODE_POINTS, node_reader
from ._sound import check_file, check_layout
from ._worker import (MemoryFiles, end as end_worker, ended as worker_ended, first_line, points_fitting, read_exact,
                      start as start_worker)
from ._writer import CopcWriter

__all__ = [
    "Behind",
    "COPC_HIER_RECORD_ID",
    "COPC_INFO_LAYOUT",
    "COPC_INFO_RECORD_ID",
    "COPC_INFO_VLR_SIZE",
    "EVLR_HDR",
    "GLOBAL_ENCODING_GPS_ADJUSTED",
    "GLOBAL_ENCODING_WKT",
    "HIER_ENTRY",
    "HIER_ENTRY_LAYOUT",
    "LAS_HEADER_SIZE_14",
    "LASZIP_VLR_RECORD_ID",
    "MAX_NODE_POINTS",
    "MAX_POINTS_PER_BYTE",
    "OFF_CLASSIFICATION",
    "OFF_GPSTIME",
    "OFF_INTENSITY",
    "OFF_RETURN_FLAGS",
    "OFF_X",
    "OFF_Y",
    "OFF_Z",
    "PDRF_UPGRADE",
    "STD_LEN",
    "VLR_HDR",
    "WKT_VLR_RECORD_ID",
    "ChunkFault",
    "ChunkReaderError",
    "ChunkShape",
    "CopcError",
    "CopcWriter",
    "MemoryFiles",
    "ahead",
    "check_file",
    "check_layout",
    "chunk_fault",
    "chunk_shape",
    "chunks_of",
    "copc_record",
    "cube_of",
    "end_worker",
    "first_line",
    "layout_for_new",
    "laz_record",
    "make_header",
    "node_batches",
    "node_reader",
    "points_fitting",
    "read_exact",
    "read_head",
    "read_layout",
    "start_chunk_reader_ahead",
    "start_compressor_ahead",
    "start_worker",
    "worker_ended",
    "wkt_vlr",
]

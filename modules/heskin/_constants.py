"""Sizes, record layouts, record ids and point-record byte offsets of LAS 1.4 / COPC files."""
import struct

LAS_HEADER_SIZE_14: int = 375
VLR_HDR: int = 54
EVLR_HDR: int = 60
HIER_ENTRY: int = 32

# reserved, user id, record id, payload length, description.
VLR_HEADER_LAYOUT = struct.Struct("<H16sHH32s")
EVLR_HEADER_LAYOUT = struct.Struct("<H16sHQ32s")
# Hierarchy entry: key d, x, y, z; offset, byte size, point count.
HIER_ENTRY_LAYOUT = struct.Struct("<4iQii")

LASZIP_VLR_RECORD_ID: int = 22204
COPC_INFO_RECORD_ID: int = 1
COPC_INFO_VLR_SIZE: int = 160
# The copc info record: the octree cube's centre x, y, z and half size, the point spacing,
# then the root hierarchy page's offset and size (reserved bytes follow).
COPC_INFO_LAYOUT = struct.Struct("<5d2Q")
COPC_HIER_RECORD_ID: int = 1000
WKT_VLR_RECORD_ID: int = 2112
GLOBAL_ENCODING_WKT: int = 16
# Global-encoding bit 0: GPS times are adjusted standard GPS time, not seconds of the GPS week.
GLOBAL_ENCODING_GPS_ADJUSTED: int = 1

# Standard record length of each point format we accept; its keys are the accepted formats.
STD_LEN: dict[int, int] = {6: 30, 7: 36, 8: 38}

# Fields of format 6-8 records (shared first 30 bytes), little-endian.
OFF_X: int = 0
OFF_Y: int = 4
OFF_Z: int = 8
OFF_INTENSITY: int = 12
OFF_RETURN_FLAGS: int = 14
OFF_CLASSIFICATION: int = 16
OFF_GPSTIME: int = 22

# The COPC point format each LAS point format is converted to (9 and 10 have none).
PDRF_UPGRADE: dict[int, int] = {0: 6, 1: 6, 2: 7, 3: 7, 4: 6, 5: 7, 6: 6, 7: 7, 8: 8}

"""PDAL dimension -> laspy field, for the dimensions the tests compare with laspy's own getters."""

LASPY_FIELDS: dict[str, str] = {
    "Intensity": "intensity", "ReturnNumber": "return_number", "NumberOfReturns": "number_of_returns",
    "ScanDirectionFlag": "scan_direction_flag", "EdgeOfFlightLine": "edge_of_flight_line",
    "Classification": "classification", "UserData": "user_data", "PointSourceId": "point_source_id",
    "GpsTime": "gps_time", "ScanChannel": "scanner_channel", "Red": "red", "Green": "green", "Blue": "blue",
    "Infrared": "nir", "WavePacketIndex": "wavepacket_index", "WavePacketOffset": "wavepacket_offset",
    "WavePacketSize": "wavepacket_size", "ReturnPointWaveLocation": "return_point_wave_location",
    "WaveXt": "x_t", "WaveYt": "y_t", "WaveZt": "z_t",
}

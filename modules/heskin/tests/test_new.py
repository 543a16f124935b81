"""Header, spatial-reference VLR and layout of a new file."""
from __future__ import annotations

import datetime
import struct

import pytest

import heskin

WKT_CASES = {
    "empty": ("", b"\0"),
    "already_terminated": ("GEOGCS\0", b"GEOGCS\0"),
    "non_ascii": ("測地系", "測地系".encode() + b"\0"),
}


@pytest.mark.parametrize("wkt, data", WKT_CASES.values(), ids=WKT_CASES.keys())
def test_wkt_vlr(wkt: str, data: bytes) -> None:
    assert heskin.wkt_vlr(wkt) == {"user_id": "LASF_Projection", "record_id": 2112, "desc": bytes(32), "data": data}


SOFTWARE = {
    "default": ((), b"Lumivex" + bytes(25)),
    "too_long": ((b"S" * 40,), b"S" * 32),
}


@pytest.mark.parametrize("extra_args, name", SOFTWARE.values(), ids=SOFTWARE.keys())
def test_make_header(extra_args: tuple, name: bytes) -> None:
    head = heskin.make_header(6, 30, [0.01, 0.02, 0.03], (1.0, 2.0, 3.0), *extra_args)
    assert isinstance(head, bytes) and len(head) == 375
    assert head[:4] == b"LASF" and head[24:26] == bytes((1, 4)) and head[94:96] == struct.pack("<H", 375)
    assert head[26:58] == name and head[58:90] == name
    assert head[104] == 134 and head[105:107] == struct.pack("<H", 30)
    assert struct.unpack_from("<6d", head, 131) == (0.01, 0.02, 0.03, 1.0, 2.0, 3.0)
    assert head[96:104] == bytes(8) and head[107:131] == bytes(24) and head[179:] == bytes(196)
    today = datetime.date.today()
    assert struct.unpack_from("<HH", head, 90) == (today.timetuple().tm_yday, today.year)


def test_make_header_rejects_wrong_argument_shapes() -> None:
    with pytest.raises(struct.error):
        heskin.make_header(6, 30, (1.0, 1.0), (0.0, 0.0, 0.0, 0.0))
    with pytest.raises(struct.error):
        heskin.make_header(6, 70000, (1.0,) * 3, (0.0,) * 3)


ENCODING = {
    "wkt_record": ([heskin.wkt_vlr("X")], 16),
    "other_record": ([{"user_id": "LASF_Projection", "record_id": 34735, "desc": bytes(32), "data": b"k"}], 0),
    "none": ([], 0),
}


@pytest.mark.parametrize("srs, encoding", ENCODING.values(), ids=ENCODING.keys())
def test_layout_for_new(srs: list, encoding: int) -> None:
    layout = heskin.layout_for_new(7, 36, [1.0, 1.0, 1.0], [0.0, 0.0, 0.0], (10.0, 20.0, 30.0), 5.0, 0.5, srs)
    assert list(layout) == ["pdrf", "point_len", "scales", "offsets", "legacy_count", "vlrs", "copc_info", "header_bytes"]
    assert layout["scales"] == (1.0, 1.0, 1.0) and layout["offsets"] == (0.0, 0.0, 0.0)
    assert [(v["user_id"], v["record_id"], v["data"]) for v in layout["vlrs"][:2]] == [
        ("copc", 1, layout["copc_info"]),
        ("laszip encoded", 22204, b""),
    ]
    assert layout["vlrs"][2:] == srs
    assert struct.unpack_from("<5d", layout["copc_info"]) == (10.0, 20.0, 30.0, 5.0, 0.5)
    assert len(layout["copc_info"]) == 160 and layout["copc_info"][40:] == bytes(120)
    assert struct.unpack_from("<H", layout["header_bytes"], 6)[0] == encoding


@pytest.mark.parametrize("given", [b"", None], ids=["empty_bytes", "none"])
def test_layout_for_new_builds_header_unless_given(given: bytes | None) -> None:
    layout = heskin.layout_for_new(8, 40, (1, 1, 1), (0, 0, 0), (0, 0, 0), 1, 1, header_bytes=given)
    assert layout["header_bytes"][104] == 136 and layout["header_bytes"][105] == 40
    mine = b"LASF" + bytes(371)
    kept = heskin.layout_for_new(8, 40, (1, 1, 1), (0, 0, 0), (0, 0, 0), 1, 1, [heskin.wkt_vlr("W")], mine)
    assert kept["header_bytes"] is mine


def test_header_date_on_last_day_of_leap_year(monkeypatch: pytest.MonkeyPatch) -> None:
    class LastDay(datetime.date):
        @classmethod
        def today(cls) -> datetime.date:
            return cls(2024, 12, 31)

    monkeypatch.setattr(heskin._new.datetime, "date", LastDay)
    head = heskin.make_header(6, 30, (1, 1, 1), (0, 0, 0))
    assert struct.unpack_from("<HH", head, 90) == (366, 2024)

"""The spatial-reference record of a build: which source wins, on stand-in headers and a
stand-in resolver, and the GeoKey directory read defensively."""
from __future__ import annotations

import struct
from types import SimpleNamespace

import pytest

import brandel
from brandel import _srs

WKT = 'PROJCS["JGD2011 / Japan Plane Rectangular CS IX",UNIT["metre",1]]'


class Vlr(SimpleNamespace):
    def record_data_bytes(self) -> bytes:
        return self.data


def geokeys(*entries: tuple[int, int, int, int], announce: int | None = None) -> Vlr:
    data = struct.pack("<4H", 1, 1, 0, len(entries) if announce is None else announce)
    data += b"".join(struct.pack("<4H", *e) for e in entries)
    return Vlr(user_id="LASF_Projection", record_id=brandel.GEOKEY_VLR_RECORD_ID, data=data)


def las(*vlrs) -> SimpleNamespace:
    return SimpleNamespace(header=SimpleNamespace(vlrs=list(vlrs)))


@pytest.mark.parametrize("vlr, expected", [
    (geokeys((3072, 0, 1, 6677)), 6677),
    (geokeys((3072, 34736, 1, 6677)), None),          # stored elsewhere: ignored
    (geokeys((3072, 0, 1, 1000)), None),               # below the EPSG range
    (geokeys((3072, 0, 1, 32767)), None),              # user-defined
    (geokeys((1024, 0, 1, 1), (3072, 0, 1, 2451), announce=5), 2451),  # announces more than it holds
    (Vlr(user_id="x", record_id=brandel.GEOKEY_VLR_RECORD_ID, data=b"\0" * 6), None),
    # Listed twice: the first entry stored in place decides, even when it is out of range.
    (geokeys((3072, 0, 1, 6677), (3072, 0, 1, 2451)), 6677),
    (geokeys((3072, 34736, 1, 0), (3072, 0, 1, 2451), (3072, 0, 1, 6677)), 2451),
    (geokeys((3072, 0, 1, 32767), (3072, 0, 1, 6677)), None),
])
def test_geokey(vlr, expected):
    assert brandel._geokey(las(vlr).header, brandel.GK_PROJECTED) == expected


def test_own_wkt_record_is_copied_with_a_zero_description():
    vlr = Vlr(user_id="LASF_Projection  ", record_id=2112, data=b"WKT\0", description="mine")
    assert brandel._srs_vlrs("missing.las", las(vlr)) == [
        {"user_id": "LASF_Projection", "record_id": 2112, "desc": bytes(32), "data": b"WKT\0"}]


@pytest.mark.parametrize("resolved, quick, expected", [
    # The compound code resolves: its compound WKT.
    ({"EPSG:6677+6695": {"compoundwkt": "C", "horizontal": "H"}}, {}, "C"),
    # The compound code fails: the horizontal one.
    ({"EPSG:6677": {"horizontal": "H"}}, {}, "H"),
    # The first resolved candidate contradicts the file's own reading: the file's reading wins.
    ({"EPSG:6677+6695": {"proj4": "+proj=tmerc +zone=9", "compoundwkt": "C"}, "EPSG:6677": {"horizontal": "H"}},
     {"proj4": "+proj=tmerc +zone=10", "horizontal": "Q"}, "Q"),
    # Nothing resolves; the file's vertical text has an authority: its compound WKT.
    ({}, {"vertical": 'VERT_CS["x",AUTHORITY["EPSG","6695"]]', "compoundwkt": "QC", "horizontal": "QH"}, "QC"),
    ({}, {}, None),
])
def test_candidates_and_fallback(resolved, quick, expected, monkeypatch):
    def resolve(code):
        if code not in resolved:
            raise RuntimeError(code)
        return resolved[code]

    monkeypatch.setattr(_srs, "_epsg_srs", resolve)
    monkeypatch.setattr(_srs, "_quickinfo_srs", lambda src: quick)
    got = brandel._srs_vlrs("x.las", las(geokeys((3072, 0, 1, 6677), (4096, 0, 1, 6695))))
    assert [v["data"] for v in got] == ([] if expected is None else [expected.encode() + b"\0"])


def test_epsg_code_resolves_through_the_stage_layer():
    described = brandel._epsg_srs("EPSG:6677")
    assert "+proj=tmerc" in described["proj4"] and "JGD2011" in described["horizontal"]

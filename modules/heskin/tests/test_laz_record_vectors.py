"""Every case of laz_record_vectors.json as heskin judges it: the LAZ record every reader takes,
the chunks it describes, a COPC file's record held to what the page reads, and each chunk's
figures against its bytes; lazrs, the decoder, reads every chunk the check passes."""
from __future__ import annotations

import json
from pathlib import Path

import lazrs
import numpy as np
import pytest

import heskin

from .laz_record_cases import VECTORS_PATH, vectors_text

VECTORS = json.loads(VECTORS_PATH.read_text(encoding="utf-8"))
RECORDS, CHUNKS = VECTORS["records"], VECTORS["chunks"]
# What the import check says of a COPC file without its LAZ record, or with one that does not fit.
REFUSALS = {
    "none": "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）がありません）",
    "mismatch": "ファイルが壊れています（LAZ 圧縮の情報（laszip VLR）が点レコードと合いません）",
}


def test_vectors_file_matches_the_cases() -> None:
    assert VECTORS_PATH.read_text(encoding="utf-8") == vectors_text(), (
        "laz_record_vectors.json is stale: run python modules/heskin/tests/laz_record_cases.py"
    )


def test_case_names_are_unique() -> None:
    for cases in (RECORDS, CHUNKS):
        names = [c["name"] for c in cases]
        assert len(names) == len(set(names))


@pytest.mark.parametrize("case", RECORDS, ids=[c["name"] for c in RECORDS])
def test_the_record_every_reader_takes_and_its_chunks(case: dict) -> None:
    vlrs = [(bytes.fromhex(v["user_id"]), v["record_id"], i) for i, v in enumerate(case["vlrs"])]
    assert heskin.laz_record(vlrs) == case["found"]
    if case["found"] is None:
        return
    payload = bytes.fromhex(case["vlrs"][case["found"]]["payload"])
    if case["shape"] is None:
        with pytest.raises(heskin.CopcError):
            heskin.chunk_shape(payload)
        return
    shape = heskin.chunk_shape(payload)
    assert {"layered": shape.layered, "raw_length": shape.raw_len, "layers": shape.layers} == case["shape"]


@pytest.mark.parametrize("case", RECORDS, ids=[c["name"] for c in RECORDS])
def test_a_copc_files_record_is_held_to_what_the_page_reads(case: dict, tmp_path: Path) -> None:
    """The import check refuses the COPC file as the program's copy of it does (the same file,
    app/tests/commands/laz_record_vectors_test.cpp); the reader takes the record it took."""
    path = tmp_path / "in.copc.laz"
    path.write_bytes(bytes.fromhex(case["file"]))
    if case["copc"] != "fits":
        with pytest.raises(heskin.CopcError) as err:
            heskin.check_file(path)
        assert err.value.args == (REFUSALS[case["copc"]],)
        return
    layout = heskin.check_file(path)
    assert layout["laszip_record_data"] == bytes.fromhex(case["vlrs"][case["found"]]["payload"])


@pytest.mark.parametrize("case", RECORDS, ids=[c["name"] for c in RECORDS])
def test_every_reader_of_a_copc_file_holds_its_record_as_the_check_does(case: dict, tmp_path: Path) -> None:
    """The rule a tool holds a COPC file's record to before another decoder reads its points
    (copc_record), and the node reader's: each refuses the case's file as the check does, in its
    words, or takes the record the check took and goes on to the node."""
    path = tmp_path / "in.copc.laz"
    path.write_bytes(bytes.fromhex(case["file"]))
    with open(path, "rb") as f:
        head = heskin.read_head(f)
    if case["copc"] == "fits":
        assert heskin.copc_record(*head) == bytes.fromhex(case["vlrs"][case["found"]]["payload"])
        with pytest.raises(heskin.CopcError) as err:
            next(heskin.node_reader(path, heskin.read_layout(path)))  # its chunk: zero bytes
        assert err.value.args[0] not in REFUSALS.values()
        return
    for read in (lambda: heskin.copc_record(*head), lambda: next(heskin.node_reader(path, heskin.read_layout(path)))):
        with pytest.raises(heskin.CopcError) as err:
            read()
        assert err.value.args == (REFUSALS[case["copc"]],)


@pytest.mark.parametrize("case", CHUNKS, ids=[c["name"] for c in CHUNKS])
def test_what_a_chunk_states_is_held_against_its_bytes(case: dict) -> None:
    chunk = bytes.fromhex(case["chunk"])
    fault = heskin.chunk_fault(chunk, len(chunk), case["count"], heskin.chunk_shape(bytes.fromhex(case["record"])))
    assert (None if fault is None else fault[0].name.lower()) == case["fault"]


SOUND = [c for c in CHUNKS if c["fault"] is None]


@pytest.mark.parametrize("case", SOUND, ids=[c["name"] for c in SOUND])
def test_lazrs_decodes_every_chunk_the_check_passes_as_the_check_lays_it_out(case: dict) -> None:
    record, chunk = bytes.fromhex(case["record"]), bytes.fromhex(case["chunk"])
    out = np.zeros(case["count"] * case["point_length"], dtype=np.uint8)
    lazrs.decompress_points_with_chunk_table(chunk, record, out, [(case["count"], len(chunk))])
    shape = heskin.chunk_shape(record)
    if shape.layered:
        # The layer sizes the check adds up are the ones lazrs wrote: together they fill the chunk.
        sizes = np.frombuffer(chunk, "<u4", shape.layers, shape.raw_len + 4)
        assert shape.head_len + int(sizes.sum()) == len(chunk)

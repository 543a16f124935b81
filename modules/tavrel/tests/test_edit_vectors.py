"""Every case of edit_vectors.json, replayed by every engine, gives the expected classes."""

import json

import numpy as np
import pytest

from edit_cases import VECTORS_PATH, vectors_text
from edit_engines import engine_params, use_engine
from tavrel import apply_groups

CASES = json.loads(VECTORS_PATH.read_text(encoding="utf-8"))["cases"]


def test_vectors_file_matches_the_cases() -> None:
    assert VECTORS_PATH.read_text(encoding="utf-8") == vectors_text(), (
        "edit_vectors.json is stale: run python modules/tavrel/tests/edit_cases.py"
    )


def test_case_names_are_unique() -> None:
    names = [c["name"] for c in CASES]
    assert len(names) == len(set(names))


@pytest.mark.parametrize("engine", engine_params())
@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_vector_replays_to_expected(case: dict, engine: str, monkeypatch: pytest.MonkeyPatch) -> None:
    use_engine(monkeypatch, engine)
    p = case["points"]
    C = np.array(p["class"], dtype=np.uint8)
    seg = np.array(p["seg"], dtype=np.uint32) if "seg" in p else None
    X, Y, Z, I = (np.array(p[k], dtype=np.float64) for k in ("x", "y", "z", "intensity"))
    apply_groups(X, Y, Z, I, C, case["origin"], case["groups"], seg)
    assert C.tolist() == case["expected"]

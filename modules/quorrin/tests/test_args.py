import json

import pytest

from quorrin import USAGE, parse_args


@pytest.fixture
def job(tmp_path):
    def make(doc):
        p = tmp_path / "job.json"
        p.write_text(json.dumps(doc) if not isinstance(doc, str) else doc, encoding="utf-8")
        return str(p)
    return make


def test_flags_and_positionals_in_any_order(job):
    path = job({"groups": [{"ops": []}], "origin": [0, 0, 0]})
    got = parse_args(["p", "in", "out", "ground", "--overlay-in", "a.ovl", "", "--overlay-out", path,
                      "--overlay-in", "b.ovl", "ignored"])
    assert got[:4] == ("in", "out", "ground", {})
    assert got[4]["origin"] == [0, 0, 0] and got[5:] == (True, "b.ovl")


@pytest.mark.parametrize("text, params", [("{\"voxel\": 0.1}", {"voxel": 0.1}), ("not json", {}), ("", {}),
                                          ("[1]", [1]), ("[" * 100_000, {})],
                         ids=["object", "not-json", "empty", "not-an-object", "deep"])
def test_parameter_text(text, params):
    assert parse_args(["p", "i", "o", "dedup", text])[3] == params


@pytest.mark.parametrize("doc", [{"groups": []}, {"origin": [0, 0, 0]}, [1], "not json", None],
                         ids=["empty-groups", "no-groups", "array", "not-json", "missing"])
def test_job_files_without_groups_mean_no_edit(job, doc, tmp_path):
    path = job(doc) if doc is not None else str(tmp_path / "absent.json")
    assert parse_args(["p", "i", "o", "dedup", "{}", path])[4] is None


@pytest.mark.parametrize("argv, message", [(["p", "i", "o"], USAGE),
                                           (["p", "i", "o", "bake", "--overlay-in"], "--overlay-in にはパスの指定が必要です")])
def test_argument_errors(argv, message):
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
        parse_args(argv)

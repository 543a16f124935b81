import pytest

import pointstages
from quorrin import ParamError, ground_stages, op_filters


def _need(*names):
    missing = [n for n in names if n not in pointstages.STAGES]
    if missing:
        pytest.skip(f"stage layer lacks {missing}")


def _shape(stages):
    return [(s.NAME, s.given) for s in stages]


FERRY = ("filters.ferry", {"dimensions": "Classification=>OrigClass"})
RETURNS = ("filters.assign", {"assignment": ["ReturnNumber[0:0]=1", "NumberOfReturns[0:0]=1"]})
RESTORE = ("filters.assign", {"value": "Classification = OrigClass", "where": "OrigClass >= 2"})
RESTORE_ELM = ("filters.assign", {"value": "Classification = OrigClass",
                                  "where": "OrigClass >= 2 || Classification == 100"})
NOT_NOISE = "OrigClass != 7 && OrigClass != 18"
ELM = ("filters.elm", {"class": 100, "where": NOT_NOISE})


@pytest.mark.parametrize("params, stages", [
    ({}, [FERRY, RETURNS, ("filters.smrf", {"where": NOT_NOISE}), RESTORE]),
    ({"cell": "2", "threshold": None, "slope": 0.2, "method": "foo"},
     [FERRY, RETURNS, ("filters.smrf", {"cell": 2.0, "slope": 0.2, "where": NOT_NOISE}), RESTORE]),
    ({"threshold": "nan"}, [FERRY, RETURNS, ("filters.smrf", {"where": NOT_NOISE}), RESTORE]),
    ({"elm": 1}, [FERRY, RETURNS, ELM,
                  ("filters.smrf", {"where": NOT_NOISE, "ignore": "Classification[100:100]"}), RESTORE_ELM]),
    ({"method": "CSF", "resolution": 0.5, "rigidness": 2.9, "hdiff": "0.3"},
     [FERRY, RETURNS, ("filters.assign", {"value": "Classification = 1", "where": NOT_NOISE}),
      ("filters.csf", {"resolution": 0.5, "hdiff": 0.3, "rigidness": 2, "where": NOT_NOISE}), RESTORE]),
    ({"method": "csf", "elm": True},
     [FERRY, RETURNS, ELM,
      ("filters.assign", {"value": "Classification = 1", "where": NOT_NOISE + " && Classification != 100"}),
      ("filters.csf", {"where": NOT_NOISE, "ignore": "Classification[100:100]"}), RESTORE_ELM]),
], ids=["smrf-defaults", "smrf-options", "nan-threshold-takes-default", "smrf-elm", "csf", "csf-elm"])
def test_ground_lists(params, stages):
    _need(*{name for name, _ in stages})
    assert _shape(ground_stages(params)) == stages


def test_denoise_list():
    _need("filters.outlier")
    assert _shape(op_filters("denoise", {})) == [
        FERRY, ("filters.outlier", {"method": "radius", "radius": 1.0, "min_k": 5}),
        ("filters.assign", {"value": "Classification = OrigClass", "where": "OrigClass >= 2"})]


@pytest.mark.parametrize("op", ["dedup", "bake", "segment", "Ground"])
def test_other_operations_have_no_list(op):
    assert op_filters(op, {}) is None


@pytest.mark.parametrize("op, params", [("ground", {"cell": "inf"}), ("ground", {"cell": float("nan")}),
                                        ("ground", {"window": "nan"}), ("ground", {"method": "csf", "resolution": "-inf"}),
                                        ("denoise", {"radius": "nan"})])
def test_non_finite_steps_and_distances_are_refused(op, params):
    with pytest.raises(ParamError, match="^パラメータ「.+」には有限の数を指定してください（指定値: "):
        op_filters(op, params)


@pytest.mark.parametrize("op, params, key", [
    ("denoise", {"radius": None}, "radius"), ("denoise", {"radius": [1]}, "radius"), ("denoise", {"min_k": "5.5"}, "min_k"),
    ("denoise", {"min_k": None}, "min_k"), ("ground", {"cell": "x"}, "cell"), ("ground", {"slope": {}}, "slope"),
    ("ground", {"method": "csf", "rigidness": "2.5"}, "rigidness"), ("ground", {"method": "csf", "hdiff": [0.5]}, "hdiff"),
])
def test_unconvertible_values_are_refused_naming_the_parameter(op, params, key):
    with pytest.raises(ParamError, match=f"パラメータ「{key}」"):
        op_filters(op, params)

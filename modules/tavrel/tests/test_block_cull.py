"""Per-block culling: when a kernel step culls, and by which block size.

Which ops a block's box keeps is the kernel's own decision, tested with the kernel
(modules/pellisk/tests/block_cull_test.cpp); that culling leaves every class is
tested against the array replay in test_edit_differential.py.
"""

import pytest

from edit_cases import SQUARE, lasso
from edit_engines import PELLISK, needs_pellisk
from tavrel import _cull, prep_cull

pytestmark = needs_pellisk


@pytest.mark.parametrize(
    "flat, env, enabled",
    [
        pytest.param(None, "1", False, id="no-groups"),
        pytest.param({}, "1", False, id="empty-dict"),
        pytest.param("no-ops", "1", False, id="no-ops"),
        pytest.param("lasso", "0", False, id="switched-off"),
        pytest.param("lasso", "1", True, id="switched-on"),
        pytest.param("lasso", "false", True, id="false-is-not-off"),
        pytest.param("lasso", "off", True, id="off-is-not-off"),
        pytest.param("lasso", "", True, id="empty-is-not-off"),
    ],
)
def test_prep_cull_only_when_wanted_and_useful(flat: object, env: str, enabled: bool, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("LV_CULL", env)
    if flat == "no-ops":
        flat = PELLISK.flatten([{"ops": []}])
    elif flat == "lasso":
        flat = PELLISK.flatten([{"ops": [lasso()]}])
    prep = prep_cull(flat)
    assert (prep is not None) is enabled
    if prep is not None:
        assert prep == {"block": _cull.CULL_BLOCK}


def test_prep_cull_unset_switch_means_on(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("LV_CULL", raising=False)
    assert prep_cull(PELLISK.flatten([{"ops": [lasso(polygon=SQUARE)]}])) is not None


def test_prep_cull_fixes_the_block_size_of_its_step(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_cull, "CULL_BLOCK", 7)
    prep = prep_cull(PELLISK.flatten([{"ops": [lasso()]}]))
    monkeypatch.setattr(_cull, "CULL_BLOCK", 9)
    assert prep == {"block": 7}

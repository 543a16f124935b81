"""What the import check says of damaged points, the import does: seeded single-byte damages over
the point data of a COPC file the program made (copied by the import, or built anew where its
points stray) and of a LAZ file (converted), each through lumivex-cmd's run_import_check and
run_import. The table itself: `python -m ovitra.tests.damage_table`."""
from __future__ import annotations

from pathlib import Path

import pytest

from ovitra.tests.damage_table import CLI, damages, judged, sound_files

pytestmark = pytest.mark.skipif(not CLI.exists(), reason="the program is not built")

# Rows a kind in the default suite; the rest of the table with --slow.
ROWS = {"copc": 12, "laz": 12}
SLOW_ROWS = {"copc": 60, "laz": 30}


@pytest.fixture(scope="module")
def sound(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    return sound_files(tmp_path_factory.mktemp("sound"))


def _rows() -> list:
    """(kind, row number) of every row, the later ones marked slow: the offsets are drawn from
    the file, made by the fixture."""
    return [pytest.param(kind, i, id=f"{kind}-{i}", marks=() if i < ROWS[kind] else pytest.mark.slow)
            for kind in ROWS for i in range(SLOW_ROWS[kind])]


@pytest.mark.parametrize("kind, row", _rows())
def test_the_check_and_the_import_agree_on_a_damaged_byte(kind: str, row: int, sound: dict[str, Path],
                                                          tmp_path: Path) -> None:
    offset, mask = damages(sound[kind].read_bytes(), SLOW_ROWS[kind], seed=1)[row]
    judgement = judged(sound[kind], kind, offset, mask, tmp_path)
    assert judgement.agrees, judgement

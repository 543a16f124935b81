"""The phrase that follows a file's name, for a failure whose system error sits behind a stage's own."""
from __future__ import annotations

import errno

import failure_texts
import pytest
import safe_files

from failure_texts._phrase import DAMAGED, NOT_REGULAR, OUT_OF_MEMORY
from pointstages import StageError

FILES = failure_texts.ToolFiles(("/in/a.las",), "/out/a.copc.laz", "変換")


def behind_a_stage(system: OSError) -> StageError:
    """A stage's error raised while handling `system`, as the stages raise it (from None)."""
    try:
        try:
            raise system
        except OSError:
            raise StageError("readers.las: Unable to open") from None
    except StageError as e:
        return e


@pytest.mark.parametrize("error, says", [
    (behind_a_stage(safe_files.NotRegularFile("/in/a.las")), NOT_REGULAR),
    (behind_a_stage(OSError(errno.ENOSPC, "No space left on device")), "ディスクの空きが足りないため、フォルダ /out"),
    (behind_a_stage(OSError("no number")), DAMAGED),
    (OSError("no number"), DAMAGED),
    # Under an address-space limit: a library the loader cannot map, a map refused behind a stage.
    (ImportError("lazrs.so: failed to map segment from shared object"), OUT_OF_MEMORY),
    (behind_a_stage(OSError(errno.ENOMEM, "Cannot allocate memory")), OUT_OF_MEMORY),
], ids=["not-regular", "disk-full", "stage-without-errno", "without-errno", "library-unmapped", "map-refused"])
def test_the_system_error_behind_decides_and_no_errno_text_shows(error: BaseException, says: str) -> None:
    phrase = failure_texts.fault_phrase(error, FILES)
    assert says in phrase and "None" not in phrase, phrase
